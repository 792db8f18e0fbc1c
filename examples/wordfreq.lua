-- Word frequencies of a UTF-8 text in several languages: quarn.utf8 says
-- what a letter is (for every script, not only ASCII), quarn.strings finds
-- the words, folds their case and counts the sentences.
local quarn = require "quarn"
local strings = require "quarn.strings"
local utf8 = require "quarn.utf8"

local TEXT = [[
L'élève écrit, l'élève efface, puis l'élève écrit encore. Été comme hiver,
l'école reste ouverte ! Les élèves arrivent tôt à l'école.
Über den Straßen liegt Schnee, über den Dächern liegt Stille. Große Städte
schlafen nie; die Straßen schlafen nie.
Ёж идёт домой. Ёж несёт яблоко, а яблоко тяжёлое. Домой, ёж, домой!
Ο ήλιος λάμπει πάνω από τη θάλασσα· ο ήλιος δύει αργά.
]]

-- A word is a run of letters: apostrophes, hyphens and spaces end it, so
-- "l'élève" is the two words "l" and "élève".
local word = utf8.letter^1

-- Lower case for the capitals of the scripts above: ASCII, Latin-1, Greek
-- and Cyrillic capitals lie at a fixed distance from their small letters.
-- (A complete case folding would need the Unicode case tables.)
local function lower(cp)
  if (cp >= 0x41 and cp <= 0x5A) or (cp >= 0xC0 and cp <= 0xDE and cp ~= 0xD7)
      or (cp >= 0x391 and cp <= 0x3AB and cp ~= 0x3A2) or (cp >= 0x410 and cp <= 0x42F) then
    return utf8.encode(cp + 0x20)
  elseif cp >= 0x400 and cp <= 0x40F then
    return utf8.encode(cp + 0x50)
  end
end

-- gsub hands lower each code point and keeps the characters it returns
-- nothing for.
local function fold(w)
  return (strings.gsub(w, utf8.codepoint, lower))
end

local counts, order, total = {}, {}, 0
for w in strings.gmatch(TEXT, word) do
  w = fold(w)
  if counts[w] == nil then
    counts[w] = 0
    order[#order + 1] = w
  end
  counts[w] = counts[w] + 1
  total = total + 1
end

-- Most frequent first; equal counts in the order of the bytes.
table.sort(order, function(a, b)
  if counts[a] ~= counts[b] then return counts[a] > counts[b] end
  return a < b
end)

local sentence_end = utf8.set(".!?;·")
print(("%d characters, %d lines, %d sentences"):format(utf8.len(TEXT),
  strings.count(TEXT, "\n"), strings.count(TEXT, sentence_end)))
print(("%d words, %d different"):format(total, #order))
print("the words seen more than once:")
for _, w in ipairs(order) do
  if counts[w] > 1 then print(("%4d  %s"):format(counts[w], w)) end
end
