// The host application's interface object as the module sees it, shared by
// the module's entry points (host/host.cpp) and the host stand-in
// (tools/quarn-host): its slot order is the interface.
#pragma once

struct lua_State;

// Only the fifth virtual operation (vtable slot 4) is ever called by the
// module: it returns the host's Lua state.  The four before it are
// placeholders for the host's own operations; the declaration order fixes the
// slot numbers.  The module never destroys the object, so no virtual
// destructor is declared.
class HostInterface {
 public:
  virtual void op0() = 0;
  virtual void op1() = 0;
  virtual void op2() = 0;
  virtual void op3() = 0;
  virtual lua_State *get_lua_state() = 0;
};
