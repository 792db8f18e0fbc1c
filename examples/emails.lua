-- E-mail addresses in a text: quarn.strings finds every e-mail-like token
-- with one pattern, then counts them, masks them, replaces the known ones
-- by names and tallies their domains.
local quarn = require "quarn"
local strings = require "quarn.strings"

local P, R, S, C = quarn.P, quarn.R, quarn.S, quarn.C

local TEXT = [[
From: Ada Lovelace <ada@analytical.example.org>
To: charles.babbage+engines@mail.example.co.uk, grace@navy.example.mil
Cc: "Alan" alan.turing@bletchley.example.org.

Dear all, write to ada@analytical.example.org or to the list at
engines-list@lists.example.org (not to root@localhost, which stays
local, nor to @everyone or to x@y.z).  Replies to grace@navy.example.mil
please; bob@example.com, bob@example.com and BOB@EXAMPLE.COM are one
person.
]]

-- The parts of an address, simplified from the mail standards: a local
-- part of atoms separated by single dots, an '@', and a domain of at least
-- two labels whose last one, the top-level domain, has two letters or more.
local alnum = R("az", "AZ", "09")
local atom = (alnum + S"!#$%&'*+/=?^_`{|}~-")^1
local local_part = atom * ("." * atom)^0
local label = alnum^1 * (P"-"^1 * alnum^1)^0
local tld = R("az", "AZ")^2
-- A label followed by a dot is the last but one when no label and dot
-- follow it, so the repetition of labels stops before the top-level domain
-- (a repetition never gives back what it took).  A dot that ends a sentence
-- is followed by no label: the address ends before it.
local domain = (label * "." * #(label * "." * alnum))^0 * label * "." * tld

-- An address must not run on into more address characters.
local function address(user, host)
  return user * "@" * host * -(alnum + S"-@")
end
local email = address(local_part, domain)
-- The same, with the user and the domain captured.
local parts = address(C(local_part), C(domain))

print(string.format("%d addresses", strings.count(TEXT, email)))

-- Masked: each address by its first character, stars, and its domain.
local masked = strings.gsub(TEXT, parts, function(user, host)
  return user:sub(1, 1) .. ("*"):rep(#user - 1) .. "@" .. host
end)
print()
print(masked)

-- Known people by name; gsub keeps the addresses the table has no entry for.
local people = {
  ["ada@analytical.example.org"] = "Ada",
  ["grace@navy.example.mil"] = "Grace",
}
local named, n = strings.gsub(TEXT, email, people)
print(string.format("%d addresses looked up:", n))
for line in strings.gmatch(named, C((1 - P"\n")^1)) do
  if strings.find(line, "Ada") or strings.find(line, "Grace") then print("  " .. line) end
end

-- Domains, case folded, in the order of their first appearance.
print()
print("domains:")
local seen, order = {}, {}
for user, host in strings.gmatch(TEXT, parts) do
  host = host:lower()
  if not seen[host] then
    seen[host] = {}
    order[#order + 1] = host
  end
  seen[host][#seen[host] + 1] = user
end
for _, host in ipairs(order) do
  local labels = strings.split(host, ".")
  print(string.format("  %-28s %d labels, top level %-4s users: %s", host, #labels,
                      labels[#labels], table.concat(seen[host], ", ")))
end
