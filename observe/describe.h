// One description of what was recorded, shared by every view, in one file
// per job: styles.h (what each state and holder is called and how it is
// drawn), layout.h (the time axis, label columns, legends), history.h
// (parents, scheduling, endings, events), stretches.h (what each stretch
// between two looks was, on a processor and waiting for one), usage.h (who
// held each processor, and the shares), strips.h (both in columns of equal
// time). Times are converted by units.h.
#pragma once

#include "history.h"
#include "layout.h"
#include "stretches.h"
#include "strips.h"
#include "styles.h"
#include "units.h"
#include "usage.h"
