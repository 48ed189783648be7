#include "app/run.h"

int main(int argc, char** argv) {
  return orvel::run(argc, argv);
}
