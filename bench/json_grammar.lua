-- The JSON decoder of examples/json.lua as a function that builds it, so
-- that the benchmarks can time both its construction and its matching.
-- `build()` returns the decoding pattern and the value standing for null,
-- built afresh by the example itself (its "grammar" mode); the example is
-- read and compiled once, when this module is loaded.  The example takes
-- the library from require "quarn".

local chunk = assert(loadfile("examples/json.lua"))

local function build()
  return chunk("grammar")
end

return build
