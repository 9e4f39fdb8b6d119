/* The physical limit of a poll, for the benchmark to set beside the daemon: the
 * same line settings, the same flush, write, reads of up to 2 s and 1.5 s sleep,
 * and nothing else. Usage: bare_poll DEVICE LETTER */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static long long Milliseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bare_poll DEVICE LETTER\n");
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios line;
  if (fd < 0 || tcgetattr(fd, &line) != 0) {
    perror(argv[1]);
    return 1;
  }
  cfmakeraw(&line);
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 5;
  if (tcsetattr(fd, TCSANOW, &line) != 0) return 1;
  const struct timespec cycle = {1, 500000000};
  char buffer[512];
  for (;;) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0) return 1;
    while (waiting > 0) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      waiting -= (int)n;
    }
    if (write(fd, argv[2], 1) != 1) return 1;
    long long deadline = Milliseconds() + 2000;
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0) return 1;
      if (n > 0 && memchr(buffer, '\n', (size_t)n) != NULL) break;
      if (Milliseconds() >= deadline) break;
    }
    nanosleep(&cycle, NULL);
  }
}
