/* timing: runs commands side by side and summarises the times.
 *
 *   timing run ROUNDS -- CMD [ARG...] [-- CMD [ARG...]]...
 *       Runs every command once per round, interleaved, with standard input,
 *       output and error on /dev/null, and prints one line per round: the
 *       wall time of each command in milliseconds, in the order given.  The
 *       order alternates from round to round so that neither command always
 *       runs on the caches the other left.
 *   timing median FILE COLUMN
 *       The median, first and third quartile of one column of such lines.
 *   timing ratio FILE COLUMN_A COLUMN_B
 *       The ratio of the medians A / B and its 95% bootstrap interval; the
 *       rounds are resampled whole, since their two runs were made together.
 *
 * Columns count from 1.  A command that cannot be started, or that is killed
 * by a signal, stops the run: its times would not be of the work it exists for.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { max_commands = 16, max_rounds = 100000 };

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static double run_once(char **command, const posix_spawn_file_actions_t *quiet)
{
    pid_t pid;
    double start = now_ms();
    int rc = posix_spawnp(&pid, command[0], quiet, NULL, command, environ);
    if (rc != 0) {
        fprintf(stderr, "timing: cannot start %s: %s\n", command[0], strerror(rc));
        exit(2);
    }
    int status;
    if (waitpid(pid, &status, 0) != pid) {
        perror("timing: waitpid");
        exit(2);
    }
    double elapsed = now_ms() - start;
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "timing: %s killed by signal %d\n", command[0], WTERMSIG(status));
        exit(2);
    }
    return elapsed;
}

static int run(int argc, char **argv)
{
    if (argc < 4 || strcmp(argv[3], "--") != 0) {
        fprintf(stderr, "usage: timing run ROUNDS -- CMD [ARG...] [-- CMD [ARG...]]...\n");
        return 2;
    }
    int rounds = atoi(argv[2]);
    char **commands[max_commands];
    int count = 0;
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            argv[i] = NULL; /* ends the previous command's argument list */
            if (i + 1 >= argc || count == max_commands) {
                fprintf(stderr, "timing: an empty command or too many commands\n");
                return 2;
            }
            commands[count++] = &argv[i + 1];
        }
    }
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

    double times[max_commands];
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < count; ++k) {
            int c = r % 2 == 0 ? k : count - 1 - k;
            times[c] = run_once(commands[c], &quiet);
        }
        for (int c = 0; c < count; ++c)
            printf(c + 1 < count ? "%.4f " : "%.4f\n", times[c]);
        fflush(stdout);
    }
    return 0;
}

/* Reads one column of every line of the file; returns the number of rows. */
static int read_column(const char *path, int column, double *values)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        perror(path);
        exit(2);
    }
    char line[4096];
    int rows = 0;
    while (rows < max_rounds && fgets(line, sizeof line, f)) {
        char *p = line;
        double v = 0;
        for (int c = 1; c <= column; ++c) {
            char *end;
            v = strtod(p, &end);
            if (end == p) {
                fprintf(stderr, "%s: line %d has no column %d\n", path, rows + 1, column);
                exit(2);
            }
            p = end;
        }
        values[rows++] = v;
    }
    fclose(f);
    if (rows == 0) {
        fprintf(stderr, "%s: no rounds\n", path);
        exit(2);
    }
    return rows;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* The q-quantile of sorted values, interpolating between neighbours. */
static double quantile(const double *sorted, int n, double q)
{
    double pos = q * (n - 1);
    int i = (int)pos;
    if (i + 1 >= n)
        return sorted[n - 1];
    return sorted[i] + (pos - i) * (sorted[i + 1] - sorted[i]);
}

static double median_of(const double *values, int n, double *scratch)
{
    memcpy(scratch, values, sizeof *values * n);
    qsort(scratch, n, sizeof *scratch, by_value);
    return quantile(scratch, n, 0.5);
}

static double a_values[max_rounds], b_values[max_rounds];
static double scratch[max_rounds], sample_a[max_rounds], sample_b[max_rounds];

static int median(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: timing median FILE COLUMN\n");
        return 2;
    }
    int n = read_column(argv[2], atoi(argv[3]), a_values);
    qsort(a_values, n, sizeof *a_values, by_value);
    printf("%.4f %.4f %.4f\n", quantile(a_values, n, 0.5), quantile(a_values, n, 0.25),
           quantile(a_values, n, 0.75));
    return 0;
}

static int ratio(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: timing ratio FILE COLUMN_A COLUMN_B\n");
        return 2;
    }
    int n = read_column(argv[2], atoi(argv[3]), a_values);
    read_column(argv[2], atoi(argv[4]), b_values);
    double whole = median_of(a_values, n, scratch) / median_of(b_values, n, scratch);

    enum { resamples = 2000 };
    static double ratios[resamples];
    srand(1); /* the same interval for the same rounds */
    for (int s = 0; s < resamples; ++s) {
        for (int i = 0; i < n; ++i) {
            int r = rand() % n;
            sample_a[i] = a_values[r];
            sample_b[i] = b_values[r];
        }
        ratios[s] = median_of(sample_a, n, scratch) / median_of(sample_b, n, scratch);
    }
    qsort(ratios, resamples, sizeof *ratios, by_value);
    printf("%.3f %.3f %.3f\n", whole, quantile(ratios, resamples, 0.025),
           quantile(ratios, resamples, 0.975));
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "run") == 0)
        return run(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "median") == 0)
        return median(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "ratio") == 0)
        return ratio(argc, argv);
    fprintf(stderr, "usage: timing run|median|ratio ...\n");
    return 2;
}
