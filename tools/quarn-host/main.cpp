// quarn-host: a stand-in for the host application that embeds Lua 5.1 and
// loads quarn as a binary module.
//
// It creates a Lua state with the standard libraries, loads the module
// (quarn.so next to this executable, or the path in QUARN_MODULE) with
// dlopen, hands gmod_open an interface object whose fifth virtual operation
// returns the Lua state, and then runs its command line the way the stock
// `lua` interpreter does:
//
//   quarn-host [options] [script [args...]]
//     -e CODE   run CODE (may be repeated; runs before the script)
//     -l NAME   require NAME
//     -v        print the Lua version
//     --        stop handling options
//     -         read the script from standard input
//
// With neither a script nor -e it reads the script from standard input.  The
// global `arg` holds the script at arg[0], its arguments at arg[1..] and the
// interpreter and options at negative indices; it is set before -e code runs.
// Errors print the message and a traceback to stderr and exit with status 1.
//
// After gmod_open, package.preload.quarn returns quarn_stuff.luaopen_quarn()
// and package.preload["quarn.limits"] quarn_stuff.luaopen_quarn_limits() (and
// so for quarn.diagnose), so that `require "quarn"` and its C companions work
// in the stand-in
// as under the stock interpreters (the host itself publishes only
// quarn_stuff), and package.path starts with the directory of the companion
// modules that go with the module: the source tree's lua/ when quarn.so
// sits beside the executable (a build tree), else the installed one, found
// from the executable's directory as the installed module is.  So require
// "quarn.peg" works in a build tree and in an install under any prefix.
//
// Environment:
//   QUARN_MODULE=PATH          load this module instead of quarn.so
//   QUARN_HOST_CLOSE_EARLY=1   call gmod_close right after gmod_open, so the
//                              script runs with the module already closed
//   QUARN_HOST_PROBE_SLOT=N    call operation N of the interface object
//                              before loading anything (checks that the
//                              operations the module must not use abort)
//   LUA_INIT                   as for `lua`: code, or @file, run first
//
// The Lua API is linked statically into this executable and exported
// (--export-dynamic), which is how the module finds it.
//
// Lua errors are longjmps under PUC Lua: every frame that calls a raising
// Lua API function is plain C-style code without objects with destructors.

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lua.hpp"

// The module's file name (the build's QUARN_MODULE_NAME).
#ifndef QUARN_HOST_MODULE_FILE
#define QUARN_HOST_MODULE_FILE "quarn.so"
#endif

// The module's view of the host, shared with the module: only the fifth
// operation (vtable slot 4) is ever to be called.
#include "../../host/host_interface.h"

namespace {

const char *progname = "quarn-host";

// -- Loading the module: dlopen, or LoadLibrary on Windows ----------------------

#ifdef _WIN32
#define QUARN_DIR_SEPARATORS "/\\"
using ModuleHandle = HMODULE;
ModuleHandle load_module(const char *path) { return LoadLibraryA(path); }
void *find_entry(ModuleHandle h, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(h, name));
}
void unload_module(ModuleHandle h) { FreeLibrary(h); }
// The path and the reason as Windows words it (its code when it has no
// words for it), as dlerror() gives both.
const char *load_error(const char *path) {
  static char text[PATH_MAX + 256];
  int at = std::snprintf(text, sizeof text, "%s: ", path);
  if (at < 0 || static_cast<size_t>(at) >= sizeof text) at = 0;
  DWORD code = GetLastError();
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text + at, static_cast<DWORD>(sizeof text - at), nullptr);
  while (n > 0 && (text[at + n - 1] == '\r' || text[at + n - 1] == '\n')) text[at + --n] = '\0';
  if (n == 0)
    std::snprintf(text + at, sizeof text - at, "error %lu", static_cast<unsigned long>(code));
  return text;
}
// This executable's path; false when it cannot be read.
bool own_path(char *out, size_t size) {
  DWORD n = GetModuleFileNameA(nullptr, out, static_cast<DWORD>(size));
  return n > 0 && n < size;
}
[[maybe_unused]] bool file_exists(const char *path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}
#else
#define QUARN_DIR_SEPARATORS "/"
using ModuleHandle = void *;
ModuleHandle load_module(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void *find_entry(ModuleHandle h, const char *name) { return dlsym(h, name); }
void unload_module(ModuleHandle h) { dlclose(h); }
const char *load_error(const char *) { return dlerror(); }
bool own_path(char *out, size_t size) {
  ssize_t len = readlink("/proc/self/exe", out, size - 1);
  if (len <= 0) return false;
  out[len] = '\0';
  return true;
}
[[maybe_unused]] bool file_exists(const char *path) { return access(path, F_OK) == 0; }
#endif

class StandInHost final : public HostInterface {
 public:
  explicit StandInHost(lua_State *L) : state_(L) {}
  void op0() override { refuse(0); }
  void op1() override { refuse(1); }
  void op2() override { refuse(2); }
  void op3() override { refuse(3); }
  lua_State *get_lua_state() override { return state_; }

 private:
  [[noreturn]] static void refuse(int slot) {
    std::fprintf(stderr,
                 "%s: the module called operation %d of the host interface;"
                 " only operation 4 (get_lua_state) may be used\n",
                 progname, slot);
    std::fflush(stderr);
    std::abort();
  }

  lua_State *state_;
};

using OpenFn = int (*)(HostInterface *);
using CloseFn = int (*)();

struct Run {
  int argc;
  char **argv;
  int script;  // index of the script in argv, 0 when there is none
  HostInterface *host;
  OpenFn open;
  CloseFn close;
  bool close_early;
  bool opened;             // gmod_open succeeded and gmod_close is still due
  const char *companions;  // directory of quarn/*.lua, or "" for none
  int status;              // exit status
};

void print_usage() {
  std::fprintf(stderr,
               "usage: %s [options] [script [args]]\n"
               "  -e CODE  run CODE\n"
               "  -l NAME  require NAME\n"
               "  -v       show version information\n"
               "  --       stop handling options\n"
               "  -        run standard input\n",
               progname);
}

void print_version() {
#ifdef LUAJIT_VERSION
  std::printf("%s (%s)\n", LUAJIT_VERSION, progname);
#else
  std::printf("%s  %s (%s)\n", LUA_RELEASE, LUA_COPYRIGHT, progname);
#endif
  std::fflush(stdout);
}

// Prints the error message on top of the stack (if any) and pops it.
int report(lua_State *L, int status) {
  if (status != 0 && !lua_isnil(L, -1)) {
    const char *msg = lua_tostring(L, -1);
    if (msg == nullptr) msg = "(error object is not a string)";
    std::fprintf(stderr, "%s: %s\n", progname, msg);
    std::fflush(stderr);
    lua_pop(L, 1);
  }
  return status;
}

// Error handler: debug.traceback(msg, 2) for string messages.
int traceback(lua_State *L) {
  if (!lua_isstring(L, 1)) return 1;
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return 1;
  }
  lua_getfield(L, -1, "traceback");
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 2);
    return 1;
  }
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);
  return 1;
}

// Calls the function below its narg arguments with the traceback handler.
int docall(lua_State *L, int narg) {
  int base = lua_gettop(L) - narg;
  lua_pushcfunction(L, traceback);
  lua_insert(L, base);
  int status = lua_pcall(L, narg, 0, base);
  lua_remove(L, base);
  if (status != 0) lua_gc(L, LUA_GCCOLLECT, 0);
  return status;
}

int dochunk(lua_State *L, int status) {
  if (status == 0) status = docall(L, 0);
  return report(L, status);
}

int dostring(lua_State *L, const char *code, const char *name) {
  return dochunk(L, luaL_loadbuffer(L, code, std::strlen(code), name));
}

int dorequire(lua_State *L, const char *name) {
  lua_getfield(L, LUA_GLOBALSINDEX, "require");
  lua_pushstring(L, name);
  return report(L, docall(L, 1));
}

// Parses the options.  Returns the script's index in argv, 0 when there is
// none, or -1 on a usage error.
int collect_args(int argc, char **argv, bool *has_e, bool *has_v) {
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (a[0] != '-') return i;
    switch (a[1]) {
      case '\0':
        return i;  // "-": standard input
      case '-':
        if (a[2] != '\0') return -1;
        return (i + 1 < argc) ? i + 1 : 0;  // "--"
      case 'e':
        *has_e = true;
        [[fallthrough]];
      case 'l':
        if (a[2] == '\0') {
          i++;
          if (i >= argc) return -1;
        }
        break;
      case 'v':
        if (a[2] != '\0') return -1;
        *has_v = true;
        break;
      default:
        return -1;
    }
  }
  return 0;
}

// Runs -e and -l options in order.
int run_options(lua_State *L, char **argv, int end) {
  for (int i = 1; i < end; i++) {
    const char *a = argv[i];
    if (a[0] != '-') continue;
    if (a[1] == 'e' || a[1] == 'l') {
      const char *value = a + 2;
      if (*value == '\0') value = argv[++i];
      int status = (a[1] == 'e') ? dostring(L, value, "=(command line)") : dorequire(L, value);
      if (status != 0) return status;
    }
  }
  return 0;
}

// The global `arg`: arg[i - n] = argv[i], n the script's index.
void set_arg_table(lua_State *L, int argc, char **argv, int n) {
  lua_createtable(L, argc - n - 1 > 0 ? argc - n - 1 : 0, n + 1);
  for (int i = 0; i < argc; i++) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i - n);
  }
  lua_setfield(L, LUA_GLOBALSINDEX, "arg");
}

int run_init(lua_State *L) {
  const char *init = std::getenv("LUA_INIT");
  if (init == nullptr) return 0;
  if (init[0] == '@') return dochunk(L, luaL_loadfile(L, init + 1));
  return dostring(L, init, "=LUA_INIT");
}

int run_script(lua_State *L, char **argv, int argc, int n) {
  const char *fname = argv[n];
  if (std::strcmp(fname, "-") == 0 && std::strcmp(argv[n - 1], "--") != 0)
    fname = nullptr;  // standard input
  int narg = argc - n - 1;
  luaL_checkstack(L, narg + 3, "too many arguments to script");
  int status = luaL_loadfile(L, fname);
  if (status == 0) {
    for (int i = n + 1; i < argc; i++) lua_pushstring(L, argv[i]);
    status = docall(L, narg);
  }
  return report(L, status);
}

// package.preload entries: a module's table through the opener the module
// published under the name in upvalue 1, looked up at require time (a
// script may have replaced quarn_stuff).
int preload_published(lua_State *L) {
  lua_getfield(L, LUA_GLOBALSINDEX, "quarn_stuff");
  if (!lua_istable(L, -1))
    return luaL_error(L, "quarn_stuff is not a table: the module did not publish its opener");
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_gettable(L, -2);
  if (!lua_isfunction(L, -1))
    return luaL_error(L, "quarn_stuff.%s is not a function: the module did not publish it",
                      lua_tostring(L, lua_upvalueindex(1)));
  lua_call(L, 0, 1);
  return 1;
}

void add_preload(lua_State *L) {
  static const char *const modules[][2] = {
      {"quarn", "luaopen_quarn"},
      {"quarn.limits", "luaopen_quarn_limits"},
      {"quarn.diagnose", "luaopen_quarn_diagnose"},
  };
  lua_getfield(L, LUA_GLOBALSINDEX, "package");
  lua_getfield(L, -1, "preload");
  for (const auto &m : modules) {
    lua_pushstring(L, m[1]);
    lua_pushcclosure(L, preload_published, 1);
    lua_setfield(L, -2, m[0]);
  }
  lua_pop(L, 2);
}

// package.path starts with the companion modules' directory, so that
// require "quarn.peg" loads the companions that go with the module this
// stand-in loaded, before any other copy on the path.
void add_companion_path(lua_State *L, const char *dir) {
  if (dir[0] == '\0') return;
  lua_getfield(L, LUA_GLOBALSINDEX, "package");
  lua_pushstring(L, dir);
  lua_pushliteral(L, "/?.lua;");
  lua_getfield(L, -3, "path");
  lua_concat(L, 3);
  lua_setfield(L, -2, "path");
  lua_pop(L, 1);
}

int pmain(lua_State *L) {
  Run *run = static_cast<Run *>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  run->status = 1;

  lua_gc(L, LUA_GCSTOP, 0);
  luaL_openlibs(L);
  lua_gc(L, LUA_GCRESTART, 0);

  int open_status = run->open(run->host);
  if (open_status != 0) {
    std::fprintf(stderr, "%s: gmod_open failed with status %d\n", progname, open_status);
    return 0;
  }
  run->opened = true;
  add_preload(L);
  add_companion_path(L, run->companions);
  if (run->close_early) {
    run->close();
    run->opened = false;
  }

  bool has_e = false;
  bool has_v = false;
  int script = collect_args(run->argc, run->argv, &has_e, &has_v);
  if (script < 0) {
    print_usage();
    return 0;
  }
  run->script = script;
  if (has_v) print_version();

  set_arg_table(L, run->argc, run->argv, script > 0 ? script : run->argc);
  if (run_init(L) != 0) return 0;
  if (run_options(L, run->argv, script > 0 ? script : run->argc) != 0) return 0;

  if (script > 0) {
    if (run_script(L, run->argv, run->argc, script) != 0) return 0;
  } else if (!has_e && !has_v) {
    if (dochunk(L, luaL_loadfile(L, nullptr)) != 0) return 0;
  }
  run->status = 0;
  return 0;
}

// dir + "/" + name into out; false when it does not fit.
bool join_path(char *out, size_t size, const char *dir, const char *name) {
  int n = std::snprintf(out, size, "%s/%s", dir, name);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Where the stand-in runs from: its own directory, and whether that is a
// build tree (quarn.so beside the executable) or an install.
struct Place {
  char dir[PATH_MAX];
  bool build_tree;
};

bool find_place(const char *argv0, Place *place) {
  char exe[PATH_MAX];
  if (!own_path(exe, sizeof exe)) {
    if (std::strlen(argv0) >= sizeof exe) return false;
    std::strcpy(exe, argv0);
  }
  char *slash = nullptr;
  for (char *p = exe; *p != '\0'; p++)
    if (std::strchr(QUARN_DIR_SEPARATORS, *p) != nullptr) slash = p;
  const char *dir = ".";
  if (slash != nullptr) {
    *slash = '\0';
    dir = (slash == exe) ? "/" : exe;
  }
  if (std::strlen(dir) >= sizeof place->dir) return false;
  std::strcpy(place->dir, dir);
  char beside[PATH_MAX];
  place->build_tree =
      join_path(beside, sizeof beside, dir, QUARN_HOST_MODULE_FILE) && file_exists(beside);
  return true;
}

// The module beside this executable (the build tree), else where an install
// put it: QUARN_HOST_INSTALLED_MODULE, relative to the bin directory, comes
// from the build.  When neither exists the first is returned, so that the
// error names it.
bool default_module_path(const Place &place, char *out, size_t size) {
  if (!join_path(out, size, place.dir, QUARN_HOST_MODULE_FILE)) return false;
#ifdef QUARN_HOST_INSTALLED_MODULE
  char installed[PATH_MAX];
  if (!place.build_tree &&
      join_path(installed, sizeof installed, place.dir, QUARN_HOST_INSTALLED_MODULE) &&
      file_exists(installed) && std::strlen(installed) < size)
    std::strcpy(out, installed);
#endif
  return true;
}

// The directory of the companion modules (quarn/peg.lua ...) that go with
// the module: the source tree's lua/ for a build tree, else the installed
// one, relative to the bin directory.  Empty when the build names neither.
void companion_dir(const Place &place, char *out, size_t size) {
  out[0] = '\0';
  if (place.build_tree) {
#ifdef QUARN_HOST_TREE_LUA
    std::snprintf(out, size, "%s", QUARN_HOST_TREE_LUA);
#endif
  } else {
#ifdef QUARN_HOST_INSTALLED_LUA
    if (!join_path(out, size, place.dir, QUARN_HOST_INSTALLED_LUA)) out[0] = '\0';
#endif
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') progname = argv[0];

  lua_State *L = luaL_newstate();
  if (L == nullptr) {
    std::fprintf(stderr, "%s: cannot create the Lua state\n", progname);
    return 1;
  }
  StandInHost host(L);
  HostInterface *iface = &host;

  const char *probe = std::getenv("QUARN_HOST_PROBE_SLOT");
  if (probe != nullptr && probe[0] != '\0') {
    switch (std::atoi(probe)) {
      case 0:
        iface->op0();
        break;
      case 1:
        iface->op1();
        break;
      case 2:
        iface->op2();
        break;
      case 3:
        iface->op3();
        break;
      default:
        std::printf("slot 4 gives %s state\n",
                    iface->get_lua_state() == L ? "the host's" : "another");
        break;
    }
  }

  Place place;
  char default_path[PATH_MAX];
  char companions[PATH_MAX];
  bool placed = find_place(argc > 0 ? argv[0] : "", &place);
  if (placed) {
    companion_dir(place, companions, sizeof companions);
  } else {
    companions[0] = '\0';
  }
  const char *path = std::getenv("QUARN_MODULE");
  if (path == nullptr || path[0] == '\0') {
    if (!placed || !default_module_path(place, default_path, sizeof default_path)) {
      std::fprintf(stderr, "%s: cannot locate " QUARN_HOST_MODULE_FILE "\n", progname);
      lua_close(L);
      return 1;
    }
    path = default_path;
  }

  ModuleHandle handle = load_module(path);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s: cannot load module: %s\n", progname, load_error(path));
    lua_close(L);
    return 1;
  }
  OpenFn open = reinterpret_cast<OpenFn>(find_entry(handle, "gmod_open"));
  CloseFn close = reinterpret_cast<CloseFn>(find_entry(handle, "gmod_close"));
  if (open == nullptr || close == nullptr) {
    std::fprintf(stderr, "%s: %s does not export gmod_open and gmod_close\n", progname, path);
    unload_module(handle);
    lua_close(L);
    return 1;
  }

  const char *early = std::getenv("QUARN_HOST_CLOSE_EARLY");
  Run run{};
  run.argc = argc;
  run.argv = argv;
  run.host = iface;
  run.open = open;
  run.close = close;
  run.close_early = early != nullptr && std::strcmp(early, "1") == 0;
  run.opened = false;
  run.companions = companions;
  run.status = 1;

  int status = lua_cpcall(L, pmain, &run);
  report(L, status);
  if (status != 0) run.status = 1;

  if (run.opened) close();
  lua_close(L);
  unload_module(handle);
  return run.status;
}
