#include "server/reports/ReportFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace
{

constexpr mode_t kReportFileMode = 0644;

int lockRetrying(int fd, int operation)
{
    int result;
    do
        result = flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

} // namespace

bool writeReportFile(const std::string& path, const std::string& text)
{
    if (path.empty())
        return false;
    // Truncating at open would empty the file before the lock is ours, under
    // the eyes of a reader holding a shared lock.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kReportFileMode);
    if (fd < 0)
        return false;
    bool written = lockRetrying(fd, LOCK_EX) == 0 && ftruncate(fd, 0) == 0;
    size_t done = 0;
    while (written && done < text.size())
    {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            written = false;
    }
    // Closing releases the lock.
    if (close(fd) != 0)
        written = false;
    return written;
}
