// A paced streaming upstream for the stream benchmarks: every POST is answered with a chat-completion SSE stream
// of DELTAS deltas (" tok"), one every GAP_MS milliseconds, chunked, on keep-alive connections. One thread, epoll.
// Usage: paced_sse_server PORT [DELTAS] [GAP_MS]
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_FD 65536

struct conn {
  char in[65536];
  size_t have;
  int streaming;  // deltas sent so far + 1 while a stream is under way, else 0
  double due;     // when the next delta is due (ms)
};

static struct conn* conns[MAX_FD];
static int deltas = 64, gap_ms = 20, max_fd = 0;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void drop(int ep, int fd) {
  epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
  close(fd);
  free(conns[fd]);
  conns[fd] = NULL;
}

// Writes one chunk holding `text` (the socket buffer is far larger than a stream's bytes at any moment).
static int send_chunk(int fd, const char* text) {
  char out[1024];
  int n = snprintf(out, sizeof out, "%zx\r\n%s\r\n", strlen(text), text);
  return write(fd, out, n) == n ? 0 : -1;
}

static const char* kChunk =
    "data: {\"id\":\"chatcmpl-paced\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
    "\"choices\":[{\"index\":0,\"delta\":%s,\"logprobs\":null,\"finish_reason\":%s}]}\n\n";

static int send_event(int fd, const char* delta, const char* finish) {
  char text[512];
  snprintf(text, sizeof text, kChunk, delta, finish);
  return send_chunk(fd, text);
}

// A whole request head (and its declared body) in the buffer starts a stream.
static int take_request(int fd, struct conn* c) {
  c->in[c->have] = 0;
  char* end = strstr(c->in, "\r\n\r\n");
  if (!end) return 0;
  size_t head = end + 4 - c->in, length = 0;
  char* cl = strcasestr(c->in, "content-length:");
  if (cl && cl < end) length = strtoul(cl + 15, NULL, 10);
  if (c->have < head + length) return 0;
  memmove(c->in, c->in + head + length, c->have - head - length);
  c->have -= head + length;
  const char* response_head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
  if (write(fd, response_head, strlen(response_head)) < 0) return -1;
  if (send_event(fd, "{\"role\":\"assistant\",\"content\":\"\"}", "null") < 0) return -1;
  c->streaming = 1;
  c->due = now_ms() + gap_ms;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: paced_sse_server PORT [DELTAS] [GAP_MS]\n");
    return 2;
  }
  if (argc > 2) deltas = atoi(argv[2]);
  if (argc > 3) gap_ms = atoi(argv[3]);
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (bind(ls, (struct sockaddr*)&a, sizeof a) || listen(ls, 4096)) { perror("listen"); return 1; }
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls};
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  struct epoll_event events[256];
  for (;;) {
    // Sleep until the earliest delta that is due.
    double now = now_ms(), next = now + 1000;
    for (int fd = 0; fd <= max_fd; fd++)
      if (conns[fd] && conns[fd]->streaming && conns[fd]->due < next) next = conns[fd]->due;
    int wait = next > now ? (int)(next - now) : 0;
    int n = epoll_wait(ep, events, 256, wait);
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == ls) {
        int s;
        while ((s = accept4(ls, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          if (s >= MAX_FD) { close(s); continue; }
          setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns[s] = calloc(1, sizeof(struct conn));
          if (s > max_fd) max_fd = s;
          struct epoll_event e = {.events = EPOLLIN, .data.fd = s};
          epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
        }
        continue;
      }
      struct conn* c = conns[fd];
      if (!c) continue;
      ssize_t r = read(fd, c->in + c->have, sizeof c->in - 1 - c->have);
      if (r == 0 || (r < 0 && errno != EAGAIN)) { drop(ep, fd); continue; }
      if (r > 0) c->have += r;
      if (!c->streaming && take_request(fd, c) < 0) drop(ep, fd);
    }
    now = now_ms();
    for (int fd = 0; fd <= max_fd; fd++) {
      struct conn* c = conns[fd];
      if (!c || !c->streaming || c->due > now) continue;
      int failed = 0;
      if (c->streaming <= deltas) {
        failed = send_event(fd, "{\"content\":\" tok\"}", "null") < 0;
        c->streaming++;
        c->due += gap_ms;
      }
      if (!failed && c->streaming > deltas) {
        failed = send_event(fd, "{}", "\"stop\"") < 0 || send_chunk(fd, "data: [DONE]\n\n") < 0 ||
                 write(fd, "0\r\n\r\n", 5) != 5;
        c->streaming = 0;
        if (!failed && c->have > 0 && take_request(fd, c) < 0) failed = 1;
      }
      if (failed) drop(ep, fd);
    }
  }
}
