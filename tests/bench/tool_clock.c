/* The download benchmark's clock on the tool's side. Installed as the
 * application's "yt-dlp" in front of the stand-in script (the same path with
 * ".standin" added), it runs the script and relays its standard output line
 * by line, noting on the system clock (microseconds) the moments that split
 * a job between the tool and the host:
 *   begin  this program's first instruction: the host's spawn has done its
 *          part, everything after is the tool's own start;
 *   first  the first line with a percentage handed to the host's pipe;
 *   last   the last line handed to the host's pipe;
 *   end    the script has ended and every line was handed on: what follows
 *          (noticing the end, the file look-up) is the host's again.
 * One line per run is appended to "<this path>.clock":
 *   "<begin> <first> <last> <end> <exit code> <pid> <last argument>"
 * (0 for a moment that did not come). Statically linked, so that starting it
 * costs no dynamic loading that would count as the host's. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}

int main(int argc, char **argv) {
  const long long begin = now_us();
  long long first = 0, last = 0;
  char script[PATH_MAX], clock_path[PATH_MAX];
  snprintf(script, sizeof script, "%s.standin", argv[0]);
  snprintf(clock_path, sizeof clock_path, "%s.clock", argv[0]);

  int out[2];
  if (pipe(out) != 0) return 127;
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    argv[0] = script;
    execv(script, argv);
    _exit(127);
  }
  close(out[1]);

  static char buf[1 << 16];
  size_t held = 0;
  for (;;) {
    ssize_t n = read(out[0], buf + held, sizeof buf - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += (size_t)n;
    size_t start = 0;
    for (size_t i = 0; i < held; i++) {
      if (buf[i] != '\n') continue;
      const long long at = now_us();
      if (!first && memchr(buf + start, '%', i - start)) first = at;
      last = at;
      write_all(1, buf + start, i + 1 - start);
      start = i + 1;
    }
    memmove(buf, buf + start, held - start);
    held -= start;
    if (held == sizeof buf) {  /* a line longer than the buffer goes as it is */
      last = now_us();
      write_all(1, buf, held);
      held = 0;
    }
  }
  if (held) {
    last = now_us();
    write_all(1, buf, held);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const long long end = now_us();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  FILE *log = fopen(clock_path, "a");
  if (log) {
    fprintf(log, "%lld %lld %lld %lld %d %d %s\n", begin, first, last, end, code, (int)getpid(),
            argc > 1 ? argv[argc - 1] : "");
    fclose(log);
  }
  return code;
}
