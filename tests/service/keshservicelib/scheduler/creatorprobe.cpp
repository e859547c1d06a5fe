// A stand-in report creator that tells what it inherited: the descriptors
// open in it (leaving out the one it lists them with), whether SIGPIPE is at
// its default, and whether any signal is blocked. One line on its output:
//   fds 0 1 2; sigpipe default; mask empty
#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <set>

int main()
{
    std::set<int> fds;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return 2;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder))
    {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own)
            fds.insert(fd);
    }
    ::closedir(folder);

    struct sigaction pipeAction
    {
    };
    ::sigaction(SIGPIPE, nullptr, &pipeAction);
    sigset_t mask;
    sigemptyset(&mask);
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    bool blocked = false;
    for (int signal = 1; signal < NSIG; ++signal)
        blocked = blocked || sigismember(&mask, signal) == 1;

    std::printf("fds");
    for (const int fd : fds)
        std::printf(" %d", fd);
    std::printf("; sigpipe %s; mask %s\n", pipeAction.sa_handler == SIG_DFL ? "default" : "changed",
                blocked ? "not empty" : "empty");
    return 0;
}
