/* A host whose interface object is laid out by hand the way an MSVC-compiled
 * class lays it out, with nothing of GCC's C++ in it: the object starts with
 * a pointer to a table of five function pointers, and the fifth is a member
 * function taking no argument and returning lua_State *.  On x86 a member
 * function is a thiscall (`this` in ECX, nothing on the stack); on x86-64
 * there is one convention, `this` in RCX.
 *
 * The fifth operation checks the `this` it is given: a module that called
 * it otherwise (as cdecl or stdcall on x86, with `this` on the stack and ECX
 * holding whatever it held; or with the System V convention on x86-64, `this`
 * in RDI) passes something else, and the program says so and fails.  The
 * four operations before it abort.
 *
 *   quarn-host-msvc    loads quarn.dll from its own directory, opens it with
 *                      such an object, runs a match in the state it got and
 *                      closes it; then opens it with an object whose state
 *                      is null, which gmod_open must refuse
 * Prints "served" last when all of that held (Wine 8 ends a 64-bit program
 * that overflows its stack with exit status 0, so the test looks for it). */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#if defined(__i386__)
#define MEMBER __attribute__((thiscall))
#else
#define MEMBER
#endif

struct host_object;

struct host_vtable {
  void(MEMBER *op[4])(struct host_object *self);
  lua_State *(MEMBER *get_lua_state)(struct host_object *self);
};

struct host_object {
  const struct host_vtable *vtable; /* first, as MSVC puts it */
  lua_State *state;
  int calls; /* of the fifth operation */
};

static struct host_object host, null_host;

static void fail(const char *what) {
  fprintf(stderr, "quarn-host-msvc: %s\n", what);
  fflush(stderr);
  exit(1);
}

static void MEMBER op0(struct host_object *self) {
  (void)self;
  fail("the module called operation 0 of the interface");
}
static void MEMBER op1(struct host_object *self) {
  (void)self;
  fail("the module called operation 1 of the interface");
}
static void MEMBER op2(struct host_object *self) {
  (void)self;
  fail("the module called operation 2 of the interface");
}
static void MEMBER op3(struct host_object *self) {
  (void)self;
  fail("the module called operation 3 of the interface");
}

static lua_State *MEMBER get_lua_state(struct host_object *self) {
  if (self != &host && self != &null_host) {
    char text[160];
    snprintf(text, sizeof text,
             "operation 4 was called with this = %p, not the interface object (%p or %p):"
             " not as a member function", (void *)self, (void *)&host, (void *)&null_host);
    fail(text);
  }
  self->calls++;
  return self->state;
}

static const struct host_vtable vtable = {{op0, op1, op2, op3}, get_lua_state};

typedef int (*open_fn)(struct host_object *);
typedef int (*close_fn)(void);

static const char check[] =
    "local q = quarn_stuff.luaopen_quarn()\n"
    "assert(q.match(q.C(q.R'az'^1), 'thiscall!') == 'thiscall')\n"
    "return q.version()\n";

int main(void) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
  char *slash = strrchr(path, '\\');
  if (n == 0 || n >= sizeof path || slash == NULL || (size_t)(slash - path) + 11 >= sizeof path)
    fail("cannot find its own directory");
  strcpy(slash + 1, "quarn.dll");
  HMODULE module = LoadLibraryA(path);
  if (module == NULL) fail("cannot load quarn.dll beside it");
  open_fn open = (open_fn)(void (*)(void))GetProcAddress(module, "gmod_open");
  close_fn close = (close_fn)(void (*)(void))GetProcAddress(module, "gmod_close");
  if (open == NULL || close == NULL) fail("quarn.dll does not export gmod_open and gmod_close");

  host.vtable = &vtable;
  host.state = luaL_newstate();
  if (host.state == NULL) fail("no Lua state");
  luaL_openlibs(host.state);
  if (open(&host) != 0) fail("gmod_open failed");
  if (host.calls != 1) fail("gmod_open did not ask for the state exactly once");
  if (luaL_loadbuffer(host.state, check, sizeof check - 1, "check") != 0 ||
      lua_pcall(host.state, 0, 1, 0) != 0) {
    fprintf(stderr, "quarn-host-msvc: %s\n", lua_tostring(host.state, -1));
    return 1;
  }
  printf("quarn %s in the state operation 4 gave\n", lua_tostring(host.state, -1));
  if (close() != 0) fail("gmod_close failed");
  lua_close(host.state);

  /* a host without a state: refused, and asked once */
  null_host.vtable = &vtable;
  null_host.state = NULL;
  if (open(&null_host) != 1) fail("gmod_open took a null state");
  if (null_host.calls != 1) fail("gmod_open did not ask the second host for its state once");
  close();
  FreeLibrary(module);
  printf("served\n");
  fflush(stdout);
  return 0;
}
