// A process whose thread holds a loaded library's small thread-local block
// starting 16 bytes into a page, still running when the leak check runs at
// exit. The sanitizer runtime's guess at glibc's old block header must not
// lead the leak check into scanning from a bogus address.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <thread>

namespace {

using Touch = char* (*)();
Touch touch = nullptr;
void* kept[4096];  // reachable, so no leak of their own
int placed = -1;   // the block's offset in its page

void worker() {
  // Allocations of the block's size go one after another in one region; fill
  // it until the next one starts a page, then let the library allocate.
  for (std::size_t i = 0; i < std::size(kept); ++i) {
    kept[i] = std::malloc(40);
    if ((reinterpret_cast<std::uintptr_t>(kept[i]) + 64) % 4096 == 16) break;
  }
  placed = static_cast<int>(reinterpret_cast<std::uintptr_t>(touch()) % 4096);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW);
  if (!lib) return 2;
  touch = reinterpret_cast<Touch>(dlsym(lib, "touch_block"));
  if (!touch) return 2;
  std::thread(worker).detach();
  for (int i = 0; i < 500 && placed < 0; ++i) usleep(10000);
  std::printf("block at page offset %d\n", placed);
  // Without the block where the fault needs it, this run shows nothing.
  return placed == 16 ? 0 : 3;
}
