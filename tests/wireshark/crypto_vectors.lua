-- Run by the test inside tshark: loads the dissector (its path is the
-- script's argument) and checks its AES-128, SHA-256 and HMAC-SHA-256
-- against the published vectors (FIPS-197 C.1, FIPS 180-4 examples,
-- RFC 4231 cases 1, 2 and 6). Prints "vectors ok" or one line per failure.
local path = ...
local env = setmetatable({}, { __index = _G })
local chunk = assert(loadfile(path, "t", env))
chunk()
local c = env.tarnwick_crypto

local function hex(s) return (s:gsub(".", function(x) return string.format("%02x", x:byte()) end)) end
local function unhex(h) return (h:gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end)) end

local cases = {
  { "sha256 empty", hex(c.sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
  { "sha256 abc", hex(c.sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
  { "sha256 two blocks", hex(c.sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
  { "sha256 a million a", hex(c.sha256(string.rep("a", 1000000))),
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
  { "hmac case 1", hex(c.hmac_sha256(string.rep("\11", 20), "Hi There")),
    "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
  { "hmac case 2", hex(c.hmac_sha256("Jefe", "what do ya want for nothing?")),
    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
  { "hmac case 6", hex(c.hmac_sha256(string.rep("\170", 131), "Test Using Larger Than Block-Size Key - Hash Key First")),
    "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
  { "aes-128 decrypt", hex(c.aes128_decrypt(unhex("000102030405060708090a0b0c0d0e0f"), unhex("69c4e0d86a7b0430d8cdb78070b4c55a"))),
    "00112233445566778899aabbccddeeff" },
  { "aes-128 decrypt appendix b", hex(c.aes128_decrypt(unhex("2b7e151628aed2a6abf7158809cf4f3c"), unhex("3925841d02dc09fbdc118597196a0b32"))),
    "3243f6a8885a308d313198a2e0370734" },
}
local failed = false
for _, case in ipairs(cases) do
  if case[2] ~= case[3] then
    failed = true
    io.stdout:write("FAIL " .. case[1] .. ": got " .. case[2] .. " want " .. case[3] .. "\n")
  end
end
if not failed then io.stdout:write("vectors ok\n") end
