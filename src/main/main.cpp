#include <cstdio>

// The desktop program's entry. Role selection and the application shell are
// added here as they are built; until then the program says so and stops.
int main() {
  std::fprintf(stderr, "korvanel: the desktop shell is not available yet\n");
  return 1;
}
