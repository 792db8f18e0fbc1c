/* The library on three kinds of native stack, as hosts run Lua: the main
 * thread's, a thread created with a 256 KB stack, and ucontext fibers with
 * 1 MB stacks on the heap (which the thread's attributes do not describe);
 * and on a thread whose 24 KB stack is too small for any match.
 * On each, a simple match succeeds, and deep capture nesting and unbounded
 * re-entrance end in a Lua error, never a crash; afterwards matching works
 * again.  A second fiber runs after the first one's errors, so that what the
 * guard remembers of one stack does not refuse matches on another.
 * Prints one line per stack; exits 0 when every stack passed. */
#include <pthread.h>
#include <stdlib.h>
#include <ucontext.h>

/* Under AddressSanitizer the switches between stacks are announced, so that
 * it knows the fiber's stack when a Lua error unwinds it. */
#if defined(__SANITIZE_ADDRESS__)
#define FIBERS_ANNOUNCED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIBERS_ANNOUNCED 1
#endif
#endif
#ifdef FIBERS_ANNOUNCED
#include <sanitizer/common_interface_defs.h>
#else
static void __sanitizer_start_switch_fiber(void **save, const void *bottom, size_t size) {
  (void)save, (void)bottom, (void)size;
}
static void __sanitizer_finish_switch_fiber(void *save, const void **bottom, size_t *size) {
  (void)save, (void)bottom, (void)size;
}
#endif

#include "native_stacks_suite.h"

static void *thread_main(void *arg) {
  *(int *)arg = run_suite("thread with a 256 KB stack");
  return NULL;
}

/* Runs body(arg) on a new thread with a stack of `size` bytes and waits for
 * it; returns 0, or 1 (after saying so) when the thread cannot be made. */
static int run_on_thread(size_t size, void *(*body)(void *), void *arg, const char *name) {
  pthread_attr_t attr;
  pthread_t thread;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size);
  int failed = pthread_create(&thread, &attr, body, arg) != 0;
  if (failed)
    printf("%s: could not be created\n", name);
  else
    pthread_join(thread, NULL);
  pthread_attr_destroy(&attr);
  return failed;
}

static int on_small_thread(void) {
  int result = 1;
  if (run_on_thread(256 * 1024, thread_main, &result, "thread with a 256 KB stack")) return 1;
  return result;
}

/* A stack smaller than the guard's reserve has no room for a level at all. */
static void *tiny_thread_main(void *arg) {
  *(const char **)arg = tiny_suite_verdict();
  return NULL;
}

static int on_tiny_thread(void) {
  const char *verdict = "did not run";
  if (run_on_thread(24 * 1024, tiny_thread_main, &verdict, "thread with a 24 KB stack")) return 1;
  int failed = strcmp(verdict, "refused") != 0;
  printf("thread with a 24 KB stack: %s (%s)\n", failed ? "FAILED" : "ok", verdict);
  return failed;
}

static ucontext_t main_context, fiber_context;
static const char *fiber_name;
static int fiber_result;

static const void *main_stack_bottom;
static size_t main_stack_size;

static void fiber_main(void) {
  __sanitizer_finish_switch_fiber(NULL, &main_stack_bottom, &main_stack_size);
  fiber_result = run_suite(fiber_name);
  /* the fiber ends: back to the main context through uc_link */
  __sanitizer_start_switch_fiber(NULL, main_stack_bottom, main_stack_size);
}

enum { FIBER_STACK = 1024 * 1024 };

static int in_fiber(const char *name, void *stack, size_t size) {
  fiber_name = name;
  fiber_result = 1;
  getcontext(&fiber_context);
  fiber_context.uc_stack.ss_sp = stack;
  fiber_context.uc_stack.ss_size = size;
  fiber_context.uc_link = &main_context;
  makecontext(&fiber_context, fiber_main, 0);
  void *fake_stack = NULL;
  __sanitizer_start_switch_fiber(&fake_stack, stack, size);
  int switched = swapcontext(&main_context, &fiber_context);
  __sanitizer_finish_switch_fiber(fake_stack, NULL, NULL);
  if (switched != 0) {
    printf("%s: could not switch to the fiber\n", name);
    fiber_result = 1;
  }
  return fiber_result;
}

int main(void) {
  int failures = 0;
  failures += run_suite("main thread");
  failures += on_small_thread();
  failures += on_tiny_thread();
  /* both stacks allocated at once, so that the second lies elsewhere */
  void *first = malloc(FIBER_STACK), *second = malloc(FIBER_STACK);
  if (first == NULL || second == NULL) return 1;
  failures += in_fiber("fiber with a 1 MB heap stack", first, FIBER_STACK);
  failures += in_fiber("second fiber with a 1 MB heap stack", second, FIBER_STACK);
  free(first);
  free(second);
  failures += run_suite("main thread again");
  fflush(stdout);
  return failures == 0 ? 0 : 1;
}
