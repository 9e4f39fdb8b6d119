/* The price of one wake-up on this machine: the CPU time a thread is charged for
 * going to sleep and waking up again, with nothing else to do. The benchmark runs
 * it at the daemon's scheduling policy and at normal priority and sets the figures
 * beside the daemon's idle cost. Usage: wake_cost SLEEPS MILLISECONDS; prints the
 * microseconds per sleep. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long CpuNanoseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 3 || atoi(argv[1]) <= 0 || atol(argv[2]) <= 0) {
    fprintf(stderr, "usage: wake_cost SLEEPS MILLISECONDS\n");
    return 2;
  }
  int sleeps = atoi(argv[1]);
  long ms = atol(argv[2]);
  const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  long long charged = 0;
  for (int i = 0; i < sleeps; ++i) {
    long long before = CpuNanoseconds();
    nanosleep(&pause, NULL);
    charged += CpuNanoseconds() - before;
  }
  printf("%.1f\n", charged / 1000.0 / sleeps);
  return 0;
}
