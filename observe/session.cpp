// One recording from start to end: the outputs opened, the job started (or
// the processes attached to) and watched, then every view written. Both
// front ends, proctimeline and proclab, run it with their settings.
#include "job.h"
#include "lines.h"
#include "live.h"
#include "machine_facts.h"
#include "options.h"
#include "output.h"
#include "predict.h"
#include "record.h"
#include "render.h"
#include "sampler.h"
#include "session.h"
#include "theory.h"
#include "switches.h"
#include "timeline.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace session
{

using options::Settings;

namespace
{

// The front end's name, that messages start with.
const char *tool = "proctimeline";

struct Outputs {
    std::FILE *svg = nullptr;
    std::FILE *csv = nullptr;
    std::FILE *trace = nullptr;
    std::FILE *lines = nullptr;
    std::FILE *records = nullptr;
};

// The output files are opened before anything runs: a file that cannot be
// written stops the recorder before the command starts. None is emptied
// until all are open, and those made for the run are removed again when it
// stops there, so that a refused run leaves the files as they were.
bool open_outputs(const Settings &s, Outputs &out)
{
    std::vector<const char *> made;
    std::vector<std::pair<const char *, std::FILE *>> opened;
    const auto refuse = [&](const char *path) {
        std::fprintf(stderr, "%s: %s: %s\n", tool, path, std::strerror(errno));
        for (const auto &[_, f] : opened) {
            std::fclose(f);
        }
        for (const char *m : made) {
            unlink(m);
        }
        out = Outputs{};
        return false;
    };
    for (auto [path, file] :
         {std::pair{s.svg_path, &out.svg}, std::pair{s.csv_path, &out.csv},
          std::pair{s.trace_path, &out.trace}, std::pair{s.lines_path, &out.lines},
          std::pair{s.records_path, &out.records}}) {
        if (path == nullptr) {
            continue;
        }
        const bool existed = access(path, F_OK) == 0;
        const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (*file == nullptr) {
            return refuse(path);
        }
        opened.emplace_back(path, *file);
        if (!existed) {
            made.push_back(path);
        }
    }
    for (const auto &[path, f] : opened) {
        struct stat st {
        };
        if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fileno(f), 0) != 0) {
            return refuse(path);
        }
    }
    return true;
}

// Whether the command's output goes to the terminal the live view draws
// on: the two then share it, the command's terminal above the timeline.
bool shares_screen(const Settings &s)
{
    return s.live && s.command != nullptr &&
           (live::shares_terminal(STDOUT_FILENO) || live::shares_terminal(STDERR_FILENO));
}

// The checks made before anything is written: the processes given with -p
// can be watched, and the live view has a terminal to draw on. Returns the
// status to exit with when they fail.
std::optional<int> check_before_start(const Settings &s, job::Job &job)
{
    if (!s.pids.empty()) {
        if (const std::string problem = job::attach(job, s.pids); !problem.empty()) {
            std::fprintf(stderr, "%s: -p %s\n", tool, problem.c_str());
            return 1;
        }
    }
    if (!s.live) {
        return std::nullopt;
    }
    if (const std::string problem = live::unusable(); !problem.empty()) {
        std::fprintf(stderr, "%s: --live: %s\n", tool, problem.c_str());
        return 1;
    }
    return std::nullopt;
}

// What the live view is called, as typed.
std::string title(const Settings &s)
{
    if (!s.heading.empty()) {
        return std::string(s.tool) + ": " + s.heading;
    }
    std::string line = s.tool;
    if (s.command == nullptr) {
        line += " -p ";
        for (std::size_t i = 0; i < s.pids.size(); ++i) {
            line += (i > 0 ? "," : "") + std::to_string(s.pids[i]);
        }
        return line;
    }
    for (char **a = s.command; *a != nullptr; ++a) {
        line += " " + std::string(*a);
    }
    return line;
}

// Whether the kernel's records will be used, as the settings ask and perf
// events allow: true, false (said in one line when they were wanted), or
// the status to exit with (refused with --exact).
std::optional<int> decide_exact(const Settings &s, bool &exact)
{
    exact = false;
    if (s.exact == options::Exact::never) {
        return std::nullopt;
    }
    const std::string problem = switches::probe();
    if (problem.empty()) {
        exact = true;
        return std::nullopt;
    }
    const bool required = s.exact == options::Exact::required;
    std::fprintf(stderr, "%s: %s%s\n", tool, required ? "--exact: " : "",
                 switches::refusal(problem, !required).c_str());
    return required ? std::optional<int>(1) : std::nullopt;
}

// Opens the kernel's records on the job: on the command before it execs
// (through job.before_exec), or on the processes attached to; `problem`
// says why they could not be opened after all (empty: they were).
void open_records(switches::Source &records, job::Job &job, std::string &problem)
{
    if (job::attached(job)) {
        problem = records.open_running(job.attached);
    } else {
        job.before_exec = [&records, &problem](pid_t pid) { problem = records.open(pid); };
    }
}

std::string outcome(const job::Job &job);

// What the theory needs, read before anything runs (the adopter of
// orphans is found by orphaning a probe: before the job, whose children
// the recorder reaps), and the predictions, asked at the terminal.
struct Theory {
    machine::Facts facts;
    predict::Answers answers;
};

// Starts the command, or attaches to the processes, and records the job
// into `recording`, drawing it live when asked. The lesson's theory, when
// asked (`theory`), is set beside the run into `table` as soon as the
// recording is over. Sharing the screen with the command, the view passes
// keys on to it (the terminal is handed to the job), and holds its last
// frame, with that table, once the job is over. Returns the status to exit
// with when it could not be started or recorded.
std::optional<int> record_job(const Settings &s, job::Job &job, timeline::Timeline &recording,
                              bool exact, const std::optional<Theory> &theory,
                              std::optional<theory::Table> &table)
{
    job::catch_signals(); // before the live view: ncurses then leaves these signals alone
    const bool shared = shares_screen(s);
    std::unique_ptr<live::View> view;
    try {
        sampler::Sampler sampler;
        sampler.baseline();
        record::Progress progress;
        if (s.live) {
            view = std::make_unique<live::View>(title(s), static_cast<int>(s.pace.interval_ms),
                                                shared);
            progress.show = [&](const timeline::Timeline &r, double t) { return view->show(r, t); };
        }
        if (shared) {
            job.passage->show_on(view->pane());
            progress.every = live::pane_every;
        }
        timespec origin;
        clock_gettime(CLOCK_MONOTONIC, &origin);
        switches::Source records(origin);
        std::string problem;
        record::Pace pace = s.pace;
        pace.mappings = theory && machine::reads_mappings(s.theory);
        if (exact) {
            if (pace.mappings) {
                records.want_mappings();
            }
            open_records(records, job, problem);
        }
        if (job::attached(job)) {
            sampler.watch_running(job.attached);
            recording.count_from_first_look();
        } else if (const int error = job::start(job, s.command, !s.live || shared)) {
            view.reset();
            std::fprintf(stderr, "%s: %s: %s\n", tool, s.command[0], std::strerror(error));
            return error == ENOENT ? 127 : 126;
        } else {
            sampler.watch(job.pid);
        }
        job.before_exec = nullptr;
        if (exact && problem.empty()) {
            recording.set_exact();
        } else if (exact) {
            std::fprintf(stderr, "%s: %s\n", tool, switches::refusal(problem, true).c_str());
        }
        record::watch(job, sampler, recording, pace, origin, progress,
                      recording.exact() ? &records : nullptr);
        recording.finish(record::seconds_since(origin));
        if (theory) {
            machine::Facts facts = theory->facts;
            std::vector<std::string> mapped;
            for (const auto &m : recording.mapped()) {
                mapped.insert(mapped.end(), m.files.begin(), m.files.end());
            }
            machine::read_left(s.theory, facts, mapped); // what the run left, read now
            table = theory::compare(s.theory, recording, facts, theory->answers);
        }
        if (shared) {
            view->hold(recording, recording.end(), outcome(job), table ? &*table : nullptr);
        }
    } catch (const std::exception &e) {
        if (job.passage != nullptr) {
            job.passage->restore_terminal(); // the modes it found, then those before the view
        }
        view.reset();
        std::fprintf(stderr, "%s: %s\n", tool, e.what());
        job::abandon(job, recording.alive_pids());
        return 1;
    }
    view.reset(); // the terminal given back before the text is written on it
    job::give_back_terminal(job);
    return std::nullopt;
}

int terminal_width()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    if (const char *columns = std::getenv("COLUMNS")) {
        const int n = std::atoi(columns);
        if (n > 0) {
            return n;
        }
    }
    return 80;
}

const char *signal_name(int sig)
{
    const char *name = sigabbrev_np(sig);
    return name != nullptr ? name : "?";
}

// How the job ended, as the text, the picture and the trace tell it. The
// ending comes from the wait status itself: a command that exits with 130
// of its own accord was not ended by SIGINT, though a shell's $? is the same.
std::string outcome(const job::Job &job)
{
    if (job::attached(job)) {
        if (job.stopped_by > 0) {
            return std::string("watching stopped by SIG") + signal_name(job.stopped_by);
        }
        return job.stopped_by < 0 ? "watching stopped" : "all ended";
    }
    const int status = job::shell_status(job);
    if (WIFSIGNALED(job.status)) {
        return std::string("ended by SIG") + signal_name(WTERMSIG(job.status)) + " (" +
               std::to_string(status) + ")";
    }
    return "exit " + std::to_string(status);
}

// What was watched: the command line, or the processes given with -p, each
// with its name ("watching 1234 orphanwatch").
std::string watched(const Settings &s, const timeline::Timeline &recording)
{
    if (!s.heading.empty()) {
        return s.heading;
    }
    if (s.command == nullptr) {
        std::string line = "watching";
        for (std::size_t i = 0; i < s.pids.size(); ++i) {
            line += (i > 0 ? ", " : " ") + std::to_string(s.pids[i]);
            const auto &processes = recording.processes();
            const auto p = std::find_if(processes.begin(), processes.end(),
                                        [&](const auto &q) { return q.pid == s.pids[i]; });
            if (p != processes.end()) {
                line += " " + p->command;
            }
        }
        return line;
    }
    std::string line;
    for (char **a = s.command; *a != nullptr; ++a) {
        line += (line.empty() ? "" : " ") + std::string(*a);
    }
    return line;
}

// Whether everything written on `out` since errno was cleared reached it;
// if not, says so, naming it. A write that fails leaves the stream's error
// flag set and what it held dropped, so that a later flush (or fclose) may
// well succeed: the flag is what tells. errno is the failed write's, as the
// drawing makes no other call that sets it.
bool reached(std::FILE *out, const char *name)
{
    if (std::fflush(out) == 0 && !std::ferror(out)) {
        return true;
    }
    const int error = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%s: %s: %s\n", tool, name, std::strerror(error));
    return false;
}

// Draws an output file with `draw` and closes it; false (with a message)
// when it could not be written.
template <typename Draw> bool write_file(std::FILE *file, const char *path, Draw draw)
{
    errno = 0;
    draw(file);
    bool written = reached(file, path);
    if (std::fclose(file) != 0 && written) {
        std::fprintf(stderr, "%s: %s: %s\n", tool, path, std::strerror(errno));
        written = false;
    }
    return written;
}

// The window --from and --to ask for, if any, with its words in `about`.
// One that starts past the end of the recording is said, and the whole
// recording shown; one that ends past it ends with it.
std::optional<timeline::Timeline> window_of(const Settings &s, const timeline::Timeline &recording,
                                            render::About &about)
{
    if (!s.from && !s.to) {
        return std::nullopt;
    }
    const double end = recording.end();
    const double from = s.from.value_or(0);
    if (from >= end) {
        std::fprintf(stderr,
                     "%s: --from %g: past the end of the recording (%.3f s): all of it is shown\n",
                     tool, from, end);
        return std::nullopt;
    }
    const double to = std::min(s.to.value_or(end), end);
    char words[96];
    std::snprintf(words, sizeof words, ", shown from %.3f s to %.3f s", from, to);
    about.length = end;
    about.window = words;
    return recording.window(from, to);
}

// The text, the picture, the samples and the trace; the command's status
// (0 for attached processes), or 1 when that is 0 but an output could not
// be written (the text on standard error included: the message is then
// most likely lost too, the status says it).
int write_outputs(const Settings &s, Outputs &out, const timeline::Timeline &recording,
                  const job::Job &job, const theory::Table *table)
{
    render::About about{s.tool,
                        watched(s, recording),
                        static_cast<int>(s.pace.interval_ms),
                        outcome(job),
                        recording.exact(),
                        std::nullopt,
                        ""};
    const std::optional<timeline::Timeline> window = window_of(s, recording, about);
    const timeline::Timeline &shown = window ? *window : recording;
    about.theory = table;
    const int status = job::attached(job) ? 0 : job::shell_status(job);
    bool written = true;
    if (!s.quiet) {
        std::clearerr(stderr);
        errno = 0;
        render::text(shown, about, stderr, terminal_width());
        written = reached(stderr, "standard error");
    }
    if (out.svg != nullptr) {
        written =
            write_file(out.svg, s.svg_path, [&](std::FILE *f) { render::svg(shown, about, f); }) &&
            written;
    }
    if (out.csv != nullptr) {
        written =
            write_file(out.csv, s.csv_path, [&](std::FILE *f) { render::csv(recording, f); }) &&
            written;
    }
    if (out.trace != nullptr) {
        written = write_file(out.trace, s.trace_path,
                             [&](std::FILE *f) { render::trace(shown, about, f); }) &&
                  written;
    }
    if (out.lines != nullptr) {
        written = write_file(out.lines, s.lines_path,
                             [&](std::FILE *f) { printed::csv(recording, f); }) &&
                  written;
    }
    if (out.records != nullptr) {
        written = write_file(out.records, s.records_path,
                             [&](std::FILE *f) { render::records(recording, f); }) &&
                  written;
    }
    return !written && status == 0 ? 1 : status;
}

// Where --predict finds no terminal to ask at, the status to exit with.
std::optional<int> check_terminal(const Settings &s, int &terminal)
{
    if (!s.predict) {
        return std::nullopt;
    }
    std::string why;
    terminal = predict::open_terminal(why);
    if (terminal < 0) {
        std::fprintf(stderr, "%s: --predict: %s\n", tool, why.c_str());
        return options::usage_status;
    }
    return std::nullopt;
}

Theory prepare_theory(const Settings &s, int terminal)
{
    Theory t;
    std::vector<std::string> words;
    for (char **word = s.command; word != nullptr && *word != nullptr; ++word) {
        words.emplace_back(*word);
    }
    t.facts = machine::gather(s.theory, words);
    if (terminal >= 0) {
        t.answers = predict::ask(s.theory, terminal);
        if (terminal != STDIN_FILENO) {
            close(terminal);
        }
    }
    return t;
}

} // namespace

int run(const Settings &settings)
{
    tool = settings.tool;
    job::Job job;
    if (const auto status = check_before_start(settings, job)) {
        return *status;
    }
    int terminal = -1;
    if (const auto status = check_terminal(settings, terminal)) {
        return *status;
    }
    bool exact = false;
    if (const auto status = decide_exact(settings, exact)) {
        return *status;
    }
    Outputs outputs;
    if (!open_outputs(settings, outputs)) {
        return 1;
    }
    std::optional<Theory> theory;
    if (settings.theory != nullptr) {
        theory = prepare_theory(settings, terminal);
    }
    timeline::Timeline recording;
    output::Passage passage; // a command's output passes through the recorder
    if (settings.command != nullptr) {
        job.passage = &passage;
    }
    std::optional<theory::Table> table;
    if (const auto status = record_job(settings, job, recording, exact, theory, table)) {
        return *status;
    }
    return write_outputs(settings, outputs, recording, job, table ? &*table : nullptr);
}

} // namespace session
