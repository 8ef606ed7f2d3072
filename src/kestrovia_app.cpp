// Entry program of the desktop application.
#include <cstdio>

int main() {
  std::fputs("kestrovia_app: the application windows are not part of this build yet.\n", stderr);
  return 1;
}
