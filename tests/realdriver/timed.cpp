// timed: runs a program and says how long it took, for the real-driver stage's benchmark
// (busybox's clock reads in steps of 10 ms).
//   timed OUT PROGRAM [ARGS...]    OUT receives "MICROSECONDS STATUS" (STATUS as a shell's $?)

#include <chrono>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fputs("usage: timed OUT PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[2], argv + 2);
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return 2;
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::FILE* const out = std::fopen(argv[1], "w");
    if (out == nullptr)
        return 2;
    const int shell_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::fprintf(out, "%lld %d\n", static_cast<long long>(took.count()), shell_status);
    return std::fclose(out) == 0 ? 0 : 2;
}
