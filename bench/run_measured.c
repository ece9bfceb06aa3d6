/* Runs a command once and prints its wall time and peak resident memory:
 *
 *   run_measured OUT_FILE COMMAND [ARG...]
 *
 * The command reads /dev/null and writes its standard output to OUT_FILE
 * (made anew) and its standard error nowhere. Prints "SECONDS KIB STATUS"
 * (STATUS: the exit status, or 128 + the signal that ended it).
 *
 * It is this small program, not the benchmark's Python driver, that starts
 * the command: a child's peak memory counts what the process it was forked
 * from held before the exec, which for an interpreter is more than the
 * converters under comparison use. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: run_measured OUT_FILE COMMAND [ARG...]\n");
        return 2;
    }
    /* The last run's output is removed before the clock starts: freeing it
     * is no work of this run's. */
    unlink(argv[1]);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0) {
        perror("run_measured: fork");
        return 2;
    }
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) {
        perror("run_measured: wait4");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("%.6f %ld %d\n", seconds, usage.ru_maxrss, code);
    return 0;
}
