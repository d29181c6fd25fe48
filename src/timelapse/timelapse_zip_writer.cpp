/*
 * Streams a ZIP archive to a file: each entry's local header goes out first, its data follows
 * through a 1 MiB buffer, and then the header's CRC and sizes are patched in place. Each entry's
 * central record is spooled to a side file (the archive path plus ".cd") because the central
 * directory must follow every entry. `finish` copies that spool after the last entry and adds the
 * end records, switching to ZIP64 when counts, sizes or offsets overflow or when `alwaysZip64_` is
 * set. Calls go `create`, then entries through `addStoredFile`, `addDeflated` or
 * `beginDeflated`/`write`/`endDeflated` (one open deflated entry at a time), then `finish`.
 * `verifyZipStream` reads a finished archive back, checking its end records and walking its
 * central directory against the local headers.
 */
#include "timelapse/timelapse_zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/text.h"

namespace rivo::timelapse {

namespace fs = std::filesystem;

namespace {

// Output buffer size; a header still in this buffer is patched with memcpy, one already flushed
// with pwrite.
constexpr std::size_t kBufferBytes = 1 << 20;
// ZIP record signatures for the local header, central record and end of central directory; in the
// file they read as "PK" followed by two bytes.
constexpr std::uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50, kZip64LocatorSig = 0x07064b50;
// A 32-bit field holding this value means the real value sits in the ZIP64 extra field, so values
// equal to it must also move there.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFFu;
// General-purpose flag bit 11: the entry name is UTF-8.
constexpr std::uint16_t kUtf8Flag = 1u << 11;
// High byte 3 of "version made by" marks a Unix host, so readers take the external attributes'
// upper 16 bits as st_mode.
constexpr std::uint16_t kMadeByUnix = 3u << 8;
// Fixed lengths of the records before their variable name, extra and comment parts.
constexpr std::size_t kLocalHeaderBytes = 30, kCentralHeaderBytes = 46, kEndBytes = 22;
constexpr std::size_t kZip64EndBytes = 56, kZip64LocatorBytes = 20;

std::string errnoText(int errnum) { return std::generic_category().message(errnum); }

// Little-endian fields appended to a byte string.
struct Bytes {
    std::string s;
    Bytes& u16(std::uint32_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
        return *this;
    }
    Bytes& u32(std::uint64_t v) {
        for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
        return *this;
    }
    Bytes& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
        return *this;
    }
    Bytes& raw(std::string_view v) {
        s += v;
        return *this;
    }
};

// Assembles from the last byte backwards, so the bytes 50 4b 03 04 read as 0x04034b50.
std::uint64_t readLE(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// MS-DOS time and date in local time; before 1980 counts as 1980-01-01 00:00.
void dosTimeOf(std::time_t t, std::uint16_t& time, std::uint16_t& date) {
    std::tm tm{};
    if (!::localtime_r(&t, &tm) || tm.tm_year < 80) {
        time = 0;
        // Month 1, day 1 and year field 0 give 1980-01-01.
        date = (1 << 5) | 1;
        return;
    }
    const int year = std::min(tm.tm_year - 80, 127);
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date = static_cast<std::uint16_t>((year << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Pure ASCII names get no UTF-8 flag; any byte of 0x80 or above sets it.
bool needsUtf8Flag(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The extended timestamp field with the modification time.
std::string timestampExtra(std::uint32_t mtime) { return Bytes{}.u16(0x5455).u16(5).raw("\x01").u32(mtime).s; }

// The fields that a local header and a central record share, from "version needed" to the
// length of the extra fields. With `sizesInExtra` the sizes read 0xFFFFFFFF and stand in the
// ZIP64 field.
template <class Entry>
void appendEntryFields(Bytes& b, const Entry& entry, bool zip64, bool sizesInExtra, std::size_t extraBytes) {
    // Version needed is 4.5 when ZIP64 fields are used, else 2.0.
    b.u16(zip64 ? 45 : 20)
        .u16(needsUtf8Flag(entry.name) ? kUtf8Flag : 0)
        .u16(entry.method)
        .u16(entry.dosTime)
        .u16(entry.dosDate)
        .u32(entry.crc)
        .u32(sizesInExtra ? kMax32 : entry.compressed)
        .u32(sizesInExtra ? kMax32 : entry.size)
        .u16(static_cast<std::uint32_t>(entry.name.size()))
        .u16(static_cast<std::uint32_t>(extraBytes));
}

// Loops over short writes and retries EINTR; the error carries only the errno text, so callers add
// context.
Status writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(errnoText(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return okStatus();
}

// pwrite leaves the file offset alone, so patching earlier bytes does not disturb the sequential
// writes of `flush`.
Status pwriteAll(int fd, const char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(errnoText(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return okStatus();
}

// Reports false both on error and on reaching end of file before `size` bytes, so a short file
// reads as a failure.
bool preadAll(int fd, unsigned char* out, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

// The spool path is set before anything can fail, so on an early error the destructor of `w`
// closes what was opened and removes the spool.
Result<std::unique_ptr<ZipStreamWriter>> ZipStreamWriter::create(const fs::path& path) {
    std::unique_ptr<ZipStreamWriter> w(new ZipStreamWriter());
    w->path_ = path;
    w->spoolPath_ = path.string() + ".cd";
    w->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (w->fd_ < 0) return Error("create archive partial zip: " + errnoText(errno));
    const int spoolFd = ::open(w->spoolPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (spoolFd < 0) return Error("create archive partial zip: " + errnoText(errno));
    w->spool_ = ::fdopen(spoolFd, "w+");
    if (!w->spool_) {
        // errno is saved before close can overwrite it.
        const int err = errno;
        ::close(spoolFd);
        return Error("create archive partial zip: " + errnoText(err));
    }
    w->buffer_.resize(kBufferBytes);
    return w;
}

// Ends a deflate stream left open by a missing `endDeflated`, removes the spool and closes the
// archive unless `finish` already did; the archive file itself stays.
ZipStreamWriter::~ZipStreamWriter() {
    if (deflating_) deflateEnd(&zs_);
    if (spool_) std::fclose(spool_);
    if (!spoolPath_.empty()) ::unlink(spoolPath_.c_str());
    if (fd_ >= 0) ::close(fd_);
}

// `flushed_` counts the bytes already on disk, which `patch` uses to split a write between disk
// and buffer.
Status ZipStreamWriter::flush() {
    if (used_ == 0) return okStatus();
    if (Status ok = writeAll(fd_, buffer_.data(), used_); !ok) return ok;
    flushed_ += used_;
    used_ = 0;
    return okStatus();
}

// Small pieces gather in the buffer and reach the file only when it fills.
Status ZipStreamWriter::put(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        if (used_ == buffer_.size()) {
            if (Status ok = flush(); !ok) return ok;
        }
        const std::size_t n = std::min(size, buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, p, n);
        used_ += n;
        p += n;
        size -= n;
    }
    return okStatus();
}

// For example, with flushed_ 1,048,576, a 12-byte patch at 1,048,570 pwrites 6 bytes and copies
// the other 6 to buffer index 0. The patched range must lie in bytes already put.
Status ZipStreamWriter::patch(std::uint64_t offset, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    // The part already on disk, then the part still in the buffer.
    if (offset < flushed_) {
        const std::size_t onDisk = static_cast<std::size_t>(std::min<std::uint64_t>(size, flushed_ - offset));
        if (Status ok = pwriteAll(fd_, p, onDisk, offset); !ok) return ok;
        p += onDisk;
        size -= onDisk;
        offset += onDisk;
    }
    if (size > 0) std::memcpy(buffer_.data() + (offset - flushed_), p, size);
    return okStatus();
}

// Records the entry's offset, then writes the header with the CRC and sizes as they stand now; the
// caller patches them once the data is out. With `localZip64` the 32-bit sizes read 0xFFFFFFFF and
// the ZIP64 field holds size, then compressed size.
Status ZipStreamWriter::writeLocalHeader(Entry& entry) {
    entry.offset = position();
    Bytes extra;
    extra.raw(timestampExtra(entry.mtime));
    if (entry.localZip64) extra.u16(0x0001).u16(16).u64(entry.size).u64(entry.compressed);
    Bytes h;
    h.u32(kLocalSig);
    appendEntryFields(h, entry, entry.localZip64, entry.localZip64, extra.s.size());
    h.raw(entry.name).raw(extra.s);
    return put(h.s.data(), h.s.size());
}

Status ZipStreamWriter::patchLocalHeader(const Entry& entry) {
    // CRC and, without the ZIP64 field, both sizes sit 14 bytes into the header; with it, the
    // sizes sit in the field after the name and the timestamp.
    if (entry.localZip64) {
        const std::string crc = Bytes{}.u32(entry.crc).s;
        if (Status ok = patch(entry.offset + 14, crc.data(), crc.size()); !ok) return ok;
        const std::string sizes = Bytes{}.u64(entry.size).u64(entry.compressed).s;
        return patch(entry.offset + kLocalHeaderBytes + entry.name.size() + 9 + 4, sizes.data(), sizes.size());
    }
    const std::string fields = Bytes{}.u32(entry.crc).u32(entry.compressed).u32(entry.size).s;
    return patch(entry.offset + 14, fields.data(), fields.size());
}

// The ZIP64 field carries only the overflowing values, sizes before offset, so an entry past 4 GiB
// of offset but small in size keeps its real sizes in the 32-bit fields.
Status ZipStreamWriter::appendCentralRecord(const Entry& entry) {
    const bool bigSize = alwaysZip64_ || entry.size >= kMax32 || entry.compressed >= kMax32;
    const bool bigOffset = alwaysZip64_ || entry.offset >= kMax32;
    Bytes extra;
    extra.raw(timestampExtra(entry.mtime));
    if (bigSize || bigOffset) {
        Bytes z;
        if (bigSize) z.u64(entry.size).u64(entry.compressed);
        if (bigOffset) z.u64(entry.offset);
        extra.u16(0x0001).u16(static_cast<std::uint32_t>(z.s.size())).raw(z.s);
    }
    const bool zip64 = bigSize || bigOffset;
    Bytes c;
    c.u32(kCentralSig).u16(kMadeByUnix | (zip64 ? 45 : 20));
    appendEntryFields(c, entry, zip64, bigSize, extra.s.size());
    c.u16(0)  // comment
        .u16(0)  // disk
        .u16(0)  // internal attributes
        .u32(static_cast<std::uint64_t>(entry.mode & 0xFFFF) << 16)
        .u32(bigOffset ? kMax32 : entry.offset)
        .raw(entry.name)
        .raw(extra.s);
    // Records go to the spool rather than the archive; `finish` checks that the spool reads back
    // exactly `centralBytes_` bytes.
    if (std::fwrite(c.s.data(), 1, c.s.size(), spool_) != c.s.size())
        return Error("create zip entry " + quote(entry.name) + ": " + errnoText(errno));
    centralBytes_ += c.s.size();
    ++entries_;
    return okStatus();
}

// A stored entry's size is known from fstat before any data, so the choice of a ZIP64 local header
// is made up front and the CRC is computed chunk by chunk while copying.
Status ZipStreamWriter::addStoredFile(std::string_view name, const fs::path& source,
                                      const std::function<void(std::int64_t)>& onBytes) {
    const int src = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return Error("open archive source " + quote(source.string()) + ": " + errnoText(errno));
    // Closes the source on every return path.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{src};
    struct stat st {};
    if (::fstat(src, &st) != 0)
        return Error("stat archive source " + quote(source.string()) + ": " + errnoText(errno));
    if (!S_ISREG(st.st_mode))
        return Error("stat archive source " + quote(source.string()) + ": not a regular file");

    Entry entry;
    entry.name = std::string(name);
    entry.method = 0;
    entry.mtime = static_cast<std::uint32_t>(st.st_mtime);
    dosTimeOf(st.st_mtime, entry.dosTime, entry.dosDate);
    entry.mode = st.st_mode;
    entry.size = entry.compressed = static_cast<std::uint64_t>(st.st_size);
    entry.localZip64 = alwaysZip64_ || entry.size >= kMax32;
    const std::string what = "write zip entry " + quote(name) + ": ";
    if (Status ok = writeLocalHeader(entry); !ok) return Error(what + ok.error().message());

    std::uint64_t copied = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    while (true) {
        if (used_ == buffer_.size()) {
            if (Status ok = flush(); !ok) return Error(what + ok.error().message());
        }
        // Reads straight into the free part of the output buffer, so file data is copied once.
        const ssize_t n = ::read(src, buffer_.data() + used_, buffer_.size() - used_);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(what + errnoText(errno));
        }
        if (n == 0) break;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer_.data() + used_), static_cast<uInt>(n));
        used_ += static_cast<std::size_t>(n);
        copied += static_cast<std::uint64_t>(n);
        // Stops as soon as the file has grown past its stat size; a shrunk file ends early at EOF,
        // and both fail the size check below.
        if (copied > entry.size) break;
        // Receives the byte count of each chunk, not a running total.
        if (onBytes) onBytes(n);
    }
    // The header already holds the size: a file that changed while it was read is not taken.
    if (copied != entry.size) return Error(what + "the file changed while it was read");
    entry.crc = static_cast<std::uint32_t>(crc);
    if (Status ok = patchLocalHeader(entry); !ok) return Error(what + ok.error().message());
    return appendCentralRecord(entry);
}

// Negative window bits select raw deflate without the zlib header and trailer, as ZIP's method 8
// expects. The final size is unknown here, so the local header gets the ZIP64 field only when
// `alwaysZip64_` is set.
Status ZipStreamWriter::beginDeflated(std::string_view name, std::uint32_t mode, std::time_t mtime) {
    Entry entry;
    entry.name = std::string(name);
    entry.method = 8;
    entry.mtime = static_cast<std::uint32_t>(mtime);
    dosTimeOf(mtime, entry.dosTime, entry.dosDate);
    entry.mode = mode;
    entry.localZip64 = alwaysZip64_;
    zs_ = z_stream{};
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return Error("create zip entry " + quote(name) + ": " + (zs_.msg ? zs_.msg : "deflate init failed"));
    // Set so the destructor ends the stream if `endDeflated` is never reached.
    deflating_ = true;
    // A 64 KiB compressed-output chunk, allocated once and reused for later entries.
    if (zout_.empty()) zout_.resize(64 << 10);
    if (Status ok = writeLocalHeader(entry); !ok) return Error("write zip entry " + quote(name) + ": " + ok.error().message());
    // `open_` holds the entry, and `write` adds to its CRC and sizes, until `endDeflated`.
    open_ = std::move(entry);
    return okStatus();
}

// Repeats while deflate fills the whole output chunk; a partly filled chunk means the input was
// consumed, or the stream finished under Z_FINISH. Every produced byte goes to the archive and to
// the compressed size.
Status ZipStreamWriter::deflateInto(std::string_view bytes, int flushMode) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs_.avail_in = static_cast<uInt>(bytes.size());
    do {
        zs_.next_out = zout_.data();
        zs_.avail_out = static_cast<uInt>(zout_.size());
        const int rc = deflate(&zs_, flushMode);
        if (rc == Z_STREAM_ERROR) return Error("deflate failed");
        const std::size_t produced = zout_.size() - zs_.avail_out;
        if (Status ok = put(zout_.data(), produced); !ok) return ok;
        open_.compressed += produced;
    } while (zs_.avail_out == 0);
    return okStatus();
}

Status ZipStreamWriter::write(std::string_view bytes) {
    // Pieces of at most 1 GiB, as zlib counts in 32 bits.
    while (!bytes.empty()) {
        // For example, 3 GiB of input goes to zlib as three 1 GiB pieces; the CRC and size cover
        // the uncompressed bytes.
        const std::string_view piece = bytes.substr(0, 1u << 30);
        open_.crc = static_cast<std::uint32_t>(
            crc32(open_.crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
        open_.size += piece.size();
        if (Status ok = deflateInto(piece, Z_NO_FLUSH); !ok)
            return Error("write zip entry " + quote(open_.name) + ": " + ok.error().message());
        bytes.remove_prefix(piece.size());
    }
    return okStatus();
}

Status ZipStreamWriter::endDeflated() {
    // Empty input with Z_FINISH drains what deflate still holds; the stream is ended even when
    // this fails.
    Status done = deflateInto({}, Z_FINISH);
    deflateEnd(&zs_);
    deflating_ = false;
    if (!done) return Error("write zip entry " + quote(open_.name) + ": " + done.error().message());
    // Sizes past 4 GiB would need the ZIP64 field that the header was written without.
    if (!open_.localZip64 && (open_.size >= kMax32 || open_.compressed >= kMax32))
        return Error("write zip entry " + quote(open_.name) + ": entry too large");
    if (Status ok = patchLocalHeader(open_); !ok)
        return Error("write zip entry " + quote(open_.name) + ": " + ok.error().message());
    return appendCentralRecord(open_);
}

// The whole content in one call, for data already in memory.
Status ZipStreamWriter::addDeflated(std::string_view name, std::string_view content, std::uint32_t mode,
                                    std::time_t mtime) {
    if (Status ok = beginDeflated(name, mode, mtime); !ok) return ok;
    if (Status ok = write(content); !ok) return ok;
    return endDeflated();
}

Result<std::int64_t> ZipStreamWriter::finish() {
    auto fail = [](const std::string& what) { return Error("finalize archive zip: " + what); };
    // The central directory starts where the entry data ends.
    const std::uint64_t centralOffset = position();
    if (std::fflush(spool_) != 0 || std::fseek(spool_, 0, SEEK_SET) != 0) return fail(errnoText(errno));
    char chunk[64 << 10];
    std::uint64_t copied = 0;
    while (true) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, spool_);
        if (n == 0) break;
        if (Status ok = put(chunk, n); !ok) return fail(ok.error().message());
        copied += n;
    }
    if (std::ferror(spool_) || copied != centralBytes_) return fail("read central directory spool");
    const std::uint64_t endOffset = position();
    // 0xFFFF entries or 0xFFFFFFFF bytes or offset must themselves go through ZIP64, as those
    // values are markers.
    const bool zip64 = alwaysZip64_ || entries_ >= kMax16 || centralBytes_ >= kMax32 || centralOffset >= kMax32;
    Bytes end;
    if (zip64) {
        // The ZIP64 end record's size field excludes its own signature and size (56 − 12 = 44);
        // both disk numbers are 0 and both entry counts are equal.
        end.u32(kZip64EndSig)
            .u64(kZip64EndBytes - 12)
            .u16(kMadeByUnix | 45)
            .u16(45)
            .u32(0)
            .u32(0)
            .u64(entries_)
            .u64(entries_)
            .u64(centralBytes_)
            .u64(centralOffset);
        // The locator names disk 0, the offset of the ZIP64 end record and a total of 1 disk.
        end.u32(kZip64LocatorSig).u32(0).u64(endOffset).u32(1);
    }
    // With ZIP64 the classic end record holds only markers, which send readers to the locator just
    // before it.
    end.u32(kEndSig)
        .u16(0)
        .u16(0)
        .u16(zip64 ? kMax16 : entries_)
        .u16(zip64 ? kMax16 : entries_)
        .u32(zip64 ? kMax32 : centralBytes_)
        .u32(zip64 ? kMax32 : centralOffset)
        .u16(0);
    if (Status ok = put(end.s.data(), end.s.size()); !ok) return fail(ok.error().message());
    if (Status ok = flush(); !ok) return fail(ok.error().message());
    // Cleared before close so the destructor does not close it again even when close fails.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error("close archive zip: " + errnoText(errno));
    // The archive's length in bytes.
    return static_cast<std::int64_t>(position());
}

// Expects no archive comment, as the end record must be the file's last 22 bytes. It checks
// structure and entry count only; no data is decompressed or CRC-checked.
Status verifyZipStream(const fs::path& path, std::uint64_t expected) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("open completed archive zip: " + errnoText(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto bad = [](const std::string& why) { return Error("open completed archive zip: " + why); };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return bad(errnoText(errno));
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    if (fileSize < kEndBytes) return bad("not a zip archive");

    unsigned char end[kEndBytes];
    const std::uint64_t endOffset = fileSize - kEndBytes;
    if (!preadAll(fd, end, kEndBytes, endOffset) || readLE(end, 4) != kEndSig) return bad("not a zip archive");
    // Total entry count at 10, directory size at 12 and directory offset at 16.
    std::uint64_t count = readLE(end + 10, 2);
    std::uint64_t centralBytes = readLE(end + 12, 4);
    std::uint64_t centralOffset = readLE(end + 16, 4);
    std::uint64_t centralEnd = endOffset;
    if (count == kMax16 || centralBytes == kMax32 || centralOffset == kMax32) {
        unsigned char locator[kZip64LocatorBytes], end64[kZip64EndBytes];
        if (endOffset < kZip64LocatorBytes ||
            !preadAll(fd, locator, kZip64LocatorBytes, endOffset - kZip64LocatorBytes) ||
            readLE(locator, 4) != kZip64LocatorSig)
            return bad("ZIP64 end locator missing");
        const std::uint64_t end64Offset = readLE(locator + 8, 8);
        // The ZIP64 end record must sit directly before the locator, as `finish` writes it.
        if (end64Offset + kZip64EndBytes + kZip64LocatorBytes != endOffset ||
            !preadAll(fd, end64, kZip64EndBytes, end64Offset) || readLE(end64, 4) != kZip64EndSig)
            return bad("ZIP64 end record missing");
        // In the ZIP64 end record: total entries at 32, directory size at 40, directory offset at
        // 48.
        count = readLE(end64 + 32, 8);
        centralBytes = readLE(end64 + 40, 8);
        centralOffset = readLE(end64 + 48, 8);
        centralEnd = end64Offset;
    }
    // The directory must end exactly where the end records begin, leaving no gap.
    if (centralOffset + centralBytes != centralEnd) return bad("central directory is not where the end record says");
    if (count == 0) return Error("completed archive zip has no entries");
    if (count != expected)
        return Error("completed archive zip holds " + std::to_string(count) + " entries, expected " +
                     std::to_string(expected));

    // One central record at a time; each must point at a local header of the same name, wholly
    // before the directory.
    std::uint64_t at = centralOffset;
    std::vector<unsigned char> record;
    for (std::uint64_t i = 0; i < count; ++i) {
        unsigned char head[kCentralHeaderBytes];
        if (at + kCentralHeaderBytes > centralEnd || !preadAll(fd, head, kCentralHeaderBytes, at) ||
            readLE(head, 4) != kCentralSig)
            return bad("central record " + std::to_string(i) + " unreadable");
        // Central record fields: name length at 28, extra length at 30, comment length at 32;
        // compressed size at 20, size at 24, local header offset at 42.
        const std::size_t nameLen = readLE(head + 28, 2), extraLen = readLE(head + 30, 2),
                          commentLen = readLE(head + 32, 2);
        record.resize(nameLen + extraLen);
        if (!preadAll(fd, record.data(), record.size(), at + kCentralHeaderBytes))
            return bad("central record " + std::to_string(i) + " unreadable");
        std::uint64_t offset = readLE(head + 42, 4);
        std::uint64_t compressed = readLE(head + 20, 4);
        // When either size is the marker the field is read as holding both, size then compressed,
        // as `appendCentralRecord` writes them.
        const bool bigSize = compressed == kMax32 || readLE(head + 24, 4) == kMax32;
        if (bigSize || offset == kMax32) {
            // The ZIP64 field holds, in order, the sizes when they overflow, then the offset.
            std::size_t p = nameLen;
            bool found = false;
            while (p + 4 <= record.size()) {
                const std::size_t id = readLE(&record[p], 2), len = readLE(&record[p + 2], 2);
                if (p + 4 + len > record.size()) break;
                if (id == 0x0001) {
                    std::size_t q = p + 4;
                    if (bigSize) {
                        if (len < 16) break;
                        compressed = readLE(&record[q + 8], 8);
                        q += 16;
                    }
                    if (offset == kMax32) {
                        if (q + 8 > p + 4 + len) break;
                        offset = readLE(&record[q], 8);
                    }
                    found = true;
                    break;
                }
                p += 4 + len;
            }
            if (!found) return bad("central record " + std::to_string(i) + " lacks its ZIP64 field");
        }
        unsigned char local[kLocalHeaderBytes];
        // The local header must carry the same name length, and its data must end at or before the
        // directory start.
        if (!preadAll(fd, local, kLocalHeaderBytes, offset) || readLE(local, 4) != kLocalSig ||
            readLE(local + 26, 2) != nameLen ||
            offset + kLocalHeaderBytes + nameLen + readLE(local + 28, 2) + compressed > centralOffset)
            return bad("entry " + std::to_string(i) + " has no valid local header");
        std::string localName(nameLen, '\0');
        if (!preadAll(fd, reinterpret_cast<unsigned char*>(localName.data()), nameLen, offset + kLocalHeaderBytes) ||
            localName.compare(0, nameLen, reinterpret_cast<const char*>(record.data()), nameLen) != 0)
            return bad("entry " + std::to_string(i) + " has no valid local header");
        // Steps over the whole record, comment included.
        at += kCentralHeaderBytes + nameLen + extraLen + commentLen;
    }
    // After `count` records the walk must land exactly on the directory's end.
    if (at != centralEnd) return bad("central directory size does not match its records");
    return okStatus();
}

}  // namespace rivo::timelapse
