// A library with a small thread-local block, allocated on a thread's first use.
thread_local char block[40];

extern "C" char* touch_block() {
  block[0] = 1;
  return block;
}
