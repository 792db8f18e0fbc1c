/* The library on the kinds of native stack a Windows host runs Lua on (the
 * Windows twin of native_stacks.c, running the same suites, from
 * native_stacks_suite.h): the main thread's; a thread created with a 256 KB
 * stack; the last 24 KB of a thread's stack, less than the guard ever keeps
 * in reserve; two fibers with 1 MB stacks of their own, which the thread's
 * bounds do not describe; and a thread whose first match runs on a fiber, so
 * that the bounds the guard reads for that thread are the fiber's, and its
 * matches on the thread's own stack afterwards are on a stack the guard does
 * not know.
 * On each, a simple match succeeds (none can on the last 24 KB: there every
 * match is refused), and deep capture nesting and unbounded re-entrance end
 * in a Lua error, never a crash; afterwards matching works again.
 * Wine reserves at least 1 MB for any thread or fiber stack, whatever size
 * is asked for: the 256 KB thread gets 1 MB there, and the last 24 KB are
 * reached by taking the rest of a thread's stack first.
 * Prints one line per stack, and "every stack passed" last when every stack
 * passed, which the test looks for: Wine 8 ends a 64-bit program that
 * overflows its stack with exit status 0. */
#include <windows.h>

#include <stdint.h>

#include "native_stacks_suite.h"

struct job {
  const char *name;
  SIZE_T reserve; /* the stack Windows is asked to reserve for it */
  int result;
};

static DWORD WINAPI thread_main(LPVOID arg) {
  struct job *job = (struct job *)arg;
  ULONG_PTR lo = 0, hi = 0;
  GetCurrentThreadStackLimits(&lo, &hi);
  char where[128];
  snprintf(where, sizeof where, "%s (it has %lu KB)", job->name,
           (unsigned long)((hi - lo) / 1024));
  job->result = run_suite(where);
  return 0;
}

/* Runs body(job) on a new thread with a stack of job->reserve bytes and
 * waits for it; returns job->result, or 1 (after saying so) when the thread
 * cannot be made. */
static int run_on_thread(LPTHREAD_START_ROUTINE body, struct job *job) {
  job->result = 1;
  HANDLE thread = CreateThread(NULL, job->reserve, body, job, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
  if (thread == NULL) {
    printf("%s: could not be created (error %lu)\n", job->name, (unsigned long)GetLastError());
    return 1;
  }
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return job->result;
}

static int on_thread(const char *name, SIZE_T reserve) {
  struct job job = {name, reserve, 1};
  return run_on_thread(thread_main, &job);
}

/* -- The last 24 KB of a stack ---------------------------------------------- */

/* Less than the smallest reserve the guard keeps, whatever the stack's
 * size: every match is refused with the guard's error, and the Lua state
 * around it goes on working. */
enum { TINY_ROOM = 24 * 1024 };

static const char *tiny_verdict;
static uintptr_t tiny_frame;

static void __attribute__((noinline)) run_tiny_suite(void) {
  tiny_frame = (uintptr_t)__builtin_frame_address(0);
  tiny_verdict = tiny_suite_verdict();
}

/* Takes all of this thread's stack but its last TINY_ROOM bytes (alloca
 * probes and commits each page on the way), then runs the tiny suite. */
static DWORD WINAPI tiny_thread_main(LPVOID arg) {
  struct job *job = (struct job *)arg;
  ULONG_PTR lo = 0, hi = 0;
  GetCurrentThreadStackLimits(&lo, &hi);
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  size_t taken = (size_t)(here - lo) - TINY_ROOM;
  volatile char *block = __builtin_alloca(taken);
  block[0] = 0;
  void (*volatile body)(void) = run_tiny_suite;
  body();
  job->result = strcmp(tiny_verdict, "refused") != 0;
  printf("%s: %s (%s; the suite started %lu bytes above the stack's end)\n", job->name,
         job->result ? "FAILED" : "ok", tiny_verdict, (unsigned long)(tiny_frame - lo));
  return 0;
}

static int on_tiny_room(void) {
  struct job job = {"the last 24 KB of a thread's stack", 1024 * 1024, 1};
  return run_on_thread(tiny_thread_main, &job);
}

/* -- Fibers ---------------------------------------------------------------- */

enum { FIBER_STACK = 1024 * 1024, FIBER_COMMIT = 64 * 1024 };

struct fiber_job {
  const char *name;
  LPVOID back; /* the fiber to return to */
  ULONG_PTR thread_lo, thread_hi; /* the bounds of the stack it was started from */
  int result;
};

static VOID CALLBACK fiber_main(LPVOID arg) {
  struct fiber_job *job = (struct fiber_job *)arg;
  ULONG_PTR lo = 0, hi = 0;
  GetCurrentThreadStackLimits(&lo, &hi);
  /* the fiber's stack is its own: the test means nothing if Windows gave
   * the thread's bounds here */
  if (lo == job->thread_lo && hi == job->thread_hi) {
    printf("%s: the fiber runs on the thread's stack\n", job->name);
    job->result = 1;
  } else {
    job->result = run_suite(job->name);
  }
  SwitchToFiber(job->back);
  /* a fiber's function must not return: it is deleted before it is resumed */
}

/* Runs the suite on a new fiber of this thread, which must be a fiber
 * itself (`self`); returns 0 when it passed. */
static int in_fiber(const char *name, LPVOID self) {
  struct fiber_job job = {name, self, 0, 0, 1};
  GetCurrentThreadStackLimits(&job.thread_lo, &job.thread_hi);
  LPVOID fiber = CreateFiberEx(FIBER_COMMIT, FIBER_STACK, FIBER_FLAG_FLOAT_SWITCH, fiber_main, &job);
  if (fiber == NULL) {
    printf("%s: could not be created (error %lu)\n", name, (unsigned long)GetLastError());
    return 1;
  }
  SwitchToFiber(fiber);
  DeleteFiber(fiber);
  return job.result;
}

static int fibers_of_main_thread(void) {
  LPVOID self = ConvertThreadToFiber(NULL);
  if (self == NULL) {
    printf("fibers: the main thread cannot become a fiber (error %lu)\n",
           (unsigned long)GetLastError());
    return 1;
  }
  int failures = in_fiber("fiber with a 1 MB stack", self);
  failures += in_fiber("second fiber with a 1 MB stack", self);
  ConvertFiberToThread();
  return failures;
}

/* A thread whose first match runs on a fiber: the guard takes the fiber's
 * bounds for the thread's.  Then its own stack, then another fiber. */
static DWORD WINAPI fiber_first_main(LPVOID arg) {
  struct job *job = (struct job *)arg;
  LPVOID self = ConvertThreadToFiber(NULL);
  if (self == NULL) {
    printf("%s: cannot become a fiber (error %lu)\n", job->name, (unsigned long)GetLastError());
    job->result = 1;
    return 0;
  }
  int failures = in_fiber("thread's first fiber", self);
  failures += run_suite("that thread's own stack, after its fiber");
  failures += in_fiber("that thread's second fiber", self);
  ConvertFiberToThread();
  job->result = failures;
  return 0;
}

int main(void) {
  int failures = 0;
  failures += run_suite("main thread");
  failures += on_thread("thread asked for a 256 KB stack", 256 * 1024);
  failures += on_tiny_room();
  failures += fibers_of_main_thread();
  struct job fiber_first = {"thread that matches first on a fiber", 1024 * 1024, 1};
  failures += run_on_thread(fiber_first_main, &fiber_first) != 0;
  failures += run_suite("main thread again");
  if (failures == 0) printf("every stack passed\n");
  fflush(stdout);
  return failures == 0 ? 0 : 1;
}
