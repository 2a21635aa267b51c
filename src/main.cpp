// Process entry.
#include <cstdio>

int main() {
  std::fputs("corvane\n", stderr);
  return 0;
}
