#include <string>
#include <vector>

#include "agent/entry.h"

int main(int argc, char** argv) {
  return quillmere::agent::Main(std::vector<std::string>(argv, argv + argc));
}
