// Byte layout of message files: encoder and the two readers, on buffers only.
#include "mail/store/MailStore.h"

#include <cctype>
#include <cstring>

namespace {

// Shifting fixes the byte order whatever the host's is: kMbxMagic, 0x0012D591, is written as 91 D5
// 12 00.
void PutLe32(std::string& out, uint32_t v)
{
    char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
                 static_cast<char>((v >> 24) & 0xFF)};
    out.append(b, 4);
}

// Has no bounds check of its own, so the caller must already know that four bytes exist at offset.
// Reading through unsigned char keeps a byte such as 0x91 from being sign-extended into the upper
// bits.
uint32_t GetLe32(std::string_view bytes, size_t offset)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void PutRecord(std::string& out, uint32_t type, std::string_view content)
{
    PutLe32(out, kMbxMagic);
    PutLe32(out, type);
    PutLe32(out, static_cast<uint32_t>(content.size()));
    out.append(content.data(), content.size());
}

// The size test must come first, since it is what makes the two reads behind it valid.
bool CheckFileHeader(std::string_view bytes, int kind)
{
    return bytes.size() >= kMbxFileHeaderSize && GetLe32(bytes, 0) == kMbxMagic &&
           GetLe32(bytes, 4) == static_cast<uint32_t>(kind);
}

// Walks the records after the file header. visit(type, content) returns false
// to stop early with success. False when a record is damaged.
template <typename Visit>
bool WalkRecords(std::string_view bytes, Visit visit)
{
    size_t offset = kMbxFileHeaderSize;
    while (offset != bytes.size()) {
        // offset never passes bytes.size(), so the subtraction cannot wrap. One to eleven leftover
        // bytes are a cut record header and fail here, while an exact end leaves the loop with
        // success.
        if (bytes.size() - offset < kMbxRecordHeaderSize || GetLe32(bytes, offset) != kMbxMagic)
            return false;
        const uint32_t type = GetLe32(bytes, offset + 4);
        const uint32_t length = GetLe32(bytes, offset + 8);
        offset += kMbxRecordHeaderSize;
        // Comparing with what is left, rather than adding length to offset, keeps a huge length
        // from wrapping. In a 40-byte file whose first record starts at 12, the content starts at
        // 24: length 16 ends the file exactly, 17 is refused.
        if (length > bytes.size() - offset)
            return false;
        // The visitor gets a view into bytes, not a copy, so anything it keeps must be copied out.
        if (!visit(type, bytes.substr(offset, length)))
            return true;
        offset += length;
    }
    return true;
}

std::string CutAtNul(std::string_view s)
{
    const size_t nul = s.find('\0');
    return std::string(nul == std::string_view::npos ? s : s.substr(0, nul));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Normalises both sides of a header name comparison: "Subject \t" becomes "SUBJECT". The cast to
// unsigned char is required because std::toupper is undefined for negative values other than EOF.
std::string UpperTrimRight(std::string_view s)
{
    size_t end = s.size();
    while (end > 0 && IsSpace(s[end - 1]))
        --end;
    std::string out(s.substr(0, end));
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The size field is the sum of the data line lengths; a file cut at a record
// boundary has lost lines and no longer adds up.
bool CheckWholeFile(std::string_view bytes, int kind)
{
    if (!CheckFileHeader(bytes, kind))
        return false;
    // Summed in 32 bits like the encoder's size, so both sides of the comparison wrap alike.
    uint32_t sum = 0;
    const bool ok = WalkRecords(bytes, [&](uint32_t type, std::string_view content) {
        if (type == kMbxRecDataLine)
            sum += static_cast<uint32_t>(content.size());
        return true;
    });
    return ok && sum == GetLe32(bytes, 8);
}

} // namespace

// The size field precedes the lines it describes, so the lines are added up before anything is
// written. For "A\r\n" and "BC\r\n" size is 7 and total is 12 + 15 + 16 = 43. total leaves out
// host, path and recipients; it only sets the reserve, and the string grows past it when needed.
std::string MbxEncodeMessage(int kind, std::optional<std::string_view> sourceHost,
                             std::optional<std::string_view> reversePath, const std::vector<std::string>& recipients,
                             const std::vector<std::string>& dataLines)
{
    uint32_t size = 0;
    size_t total = kMbxFileHeaderSize;
    for (const auto& line : dataLines) {
        size += static_cast<uint32_t>(line.size());
        total += kMbxRecordHeaderSize + line.size();
    }
    std::string out;
    out.reserve(total);
    PutLe32(out, kMbxMagic);
    PutLe32(out, static_cast<uint32_t>(kind));
    PutLe32(out, size);
    if (sourceHost)
        PutRecord(out, kMbxRecSourceHost, *sourceHost);
    if (reversePath)
        PutRecord(out, kMbxRecReversePath, *reversePath);
    for (const auto& r : recipients)
        PutRecord(out, kMbxRecForwardPath, r);
    for (const auto& line : dataLines)
        PutRecord(out, kMbxRecDataLine, line);
    return out;
}

// Walks the file twice: the first pass proves it whole, the second fills out, so a damaged file
// leaves out empty. Should a host or reverse path record occur twice, the last one wins, while
// recipients and lines collect in file order.
bool MbxParseMessage(std::string_view bytes, int kind, MbxMessage& out)
{
    out = MbxMessage{};
    if (!CheckWholeFile(bytes, kind))
        return false;
    const bool ok = WalkRecords(bytes, [&](uint32_t type, std::string_view content) {
        switch (type) {
        case kMbxRecSourceHost: out.sourceHost = CutAtNul(content); break;
        case kMbxRecReversePath: out.reversePath = CutAtNul(content); break;
        case kMbxRecForwardPath: out.recipients.emplace_back(content); break;
        case kMbxRecDataLine: out.dataLines.emplace_back(content); break;
        default: break;
        }
        return true;
    });
    if (!ok)
        out = MbxMessage{};
    return ok;
}

bool MbxParseHeader(std::string_view bytes, int kind, const char* name, std::vector<std::string>& values)
{
    values.clear();
    // The null test has to precede UpperTrimRight, which would build a string_view from name.
    // values is already cleared, so a refusal hands back an empty list.
    if (!name || !CheckWholeFile(bytes, kind))
        return false;
    const std::string wanted = UpperTrimRight(name);
    // Remembers across records whether the last named header was the wanted one, so that a
    // continuation line can be assigned to it.
    bool inWanted = false;
    return WalkRecords(bytes, [&](uint32_t type, std::string_view content) {
        if (type != kMbxRecDataLine)
            return true;
        std::string_view line = content;
        if (size_t crlf = line.find("\r\n"); crlf != std::string_view::npos)
            line = line.substr(0, crlf);
        // A stored "\r\n" is empty after the cut. Returning false here ends the walk as a success,
        // so body lines are not searched for headers.
        if (line.empty())
            return false; // end of the header part
        const bool folded = line[0] == ' ' || line[0] == '\t';
        // Must be tested before inWanted is reset below, or continuations would be lost. "Subject:
        // Hi" followed by " there" gives the two values "Hi" and " there", the second with its
        // leading blank kept.
        if (folded) {
            if (inWanted)
                values.emplace_back(line);
            return true;
        }
        inWanted = false;
        const size_t colon = line.find(':');
        // A line without a name is skipped, and as inWanted is already false, continuations after
        // it are dropped too.
        if (colon == std::string_view::npos || colon == 0)
            return true;
        if (UpperTrimRight(line.substr(0, colon)) != wanted)
            return true;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && IsSpace(value.front()))
            value.remove_prefix(1);
        values.emplace_back(value);
        inWanted = true;
        return true;
    });
}
