/* The least a server of the UPS network protocol must do for one request on
 * 127.0.0.1: an epoll wait shared by the connections that are ready, one read
 * and one write each. It answers every line that begins with USERNAME, PASSWORD
 * or LOGIN with "OK" and every other line with the same status line, parses
 * nothing else and checks nothing: a floor beside the real servers in
 * bench/net_load.py, never a server to use.
 *
 * Usage: bare_server PORT   (listens on 127.0.0.1:PORT until it is killed) */
#define _GNU_SOURCE /* accept4 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kStatus[] = "VAR ups ups.status \"OL\"\n";
static const char kOk[] = "OK\n";

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bare_server PORT\n");
    return 2;
  }
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)atoi(argv[1]));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    perror("bare_server: listen");
    return 1;
  }
  int set = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
  if (set < 0 || epoll_ctl(set, EPOLL_CTL_ADD, listener, &event) != 0) {
    perror("bare_server: epoll");
    return 1;
  }
  struct epoll_event ready[64];
  char buffer[1024];
  for (;;) {
    int count = epoll_wait(set, ready, 64, -1);
    for (int i = 0; i < count; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listener) {
        int client;
        while ((client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          struct epoll_event watch = {.events = EPOLLIN, .data.fd = client};
          if (epoll_ctl(set, EPOLL_CTL_ADD, client, &watch) != 0) close(client);
        }
        continue;
      }
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        close(fd);
        continue;
      }
      /* One reply a line; the clients send one line at a time. */
      for (ssize_t at = 0; at < got;) {
        char* end = memchr(buffer + at, '\n', (size_t)(got - at));
        if (end == NULL) break;
        char first = buffer[at];
        const char* reply = first == 'U' || first == 'P' || first == 'L' ? kOk : kStatus;
        (void)!send(fd, reply, strlen(reply), MSG_NOSIGNAL | MSG_DONTWAIT);
        at = end - buffer + 1;
      }
    }
  }
}
