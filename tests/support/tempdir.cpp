// Temporary folders, known to the guard until they are removed.
#include "internal.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace runner
{

namespace detail
{

// Creates folders under the system temporary directory and removes them recursively, telling the
// guard "+d" once a folder exists and "-d" after removal. TempDir ties one folder to an object's
// lifetime. With an owner, the folder is given to that uid, with the same number as gid; if that
// fails, the folder is removed again and an exception is thrown.
std::string make_temp_dir(std::optional<uid_t> owner)
{
    std::string pattern = (fs::temp_directory_path() / "suite-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the returned path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("runner: mkdtemp failed");
    }
    tell_guard("+d " + pattern);
    if (owner && chown(pattern.c_str(), *owner, static_cast<gid_t>(*owner)) != 0) {
        remove_temp_dir(pattern);
        throw std::runtime_error("runner: cannot give a folder to uid " + std::to_string(*owner));
    }
    return pattern;
}

void remove_temp_dir(const std::string &path)
{
    std::error_code ignored;
    // A test may leave folders it cannot enter (mode 0300): open them first.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(
             path, fs::directory_options::skip_permission_denied, ignored);
         !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored)) {
            // Opening each folder before increment lets the iterator then descend into it.
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    // Errors are ignored, and the guard is told "-d" even if removal failed.
    fs::remove_all(path, ignored);
    tell_guard("-d " + path);
}

} // namespace detail

TempDir::TempDir() : path_(detail::make_temp_dir())
{
}

TempDir::~TempDir()
{
    detail::remove_temp_dir(path_);
}

} // namespace runner
