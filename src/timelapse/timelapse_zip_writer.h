#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// A zip file written front to back in bounded memory, whatever the number of entries: each
// entry's bytes go straight to the file, its checksum and sizes are written into its local
// header once known, and the central directory waits in a spool file beside the zip ("<zip>.cd")
// until the end. ZIP64 records are written where a count, size or offset needs them.
namespace rivo::timelapse {

class ZipStreamWriter {
public:
    // Creates or truncates the zip at `path`. "create archive partial zip: %w".
    [[nodiscard]] static Result<std::unique_ptr<ZipStreamWriter>> create(const std::filesystem::path& path);
    // Closes both files and removes the spool; an unfinished zip stays for the caller to remove.
    ~ZipStreamWriter();
    ZipStreamWriter(const ZipStreamWriter&) = delete;
    ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

    // The file at `source` stored without compression, with its modification time and mode.
    // `onBytes` hears the number of bytes of each piece copied. Errors: "open archive source %q:
    // %w", "stat archive source %q: %w", "write zip entry %q: %w".
    [[nodiscard]] Status addStoredFile(std::string_view name, const std::filesystem::path& source,
                                       const std::function<void(std::int64_t)>& onBytes = {});

    // A deflated entry given in pieces: begin, any number of writes, end.
    [[nodiscard]] Status beginDeflated(std::string_view name, std::uint32_t mode, std::time_t mtime);
    [[nodiscard]] Status write(std::string_view bytes);
    [[nodiscard]] Status endDeflated();
    // A whole deflated entry.
    [[nodiscard]] Status addDeflated(std::string_view name, std::string_view content, std::uint32_t mode,
                                     std::time_t mtime);

    // Writes the central directory and the end records. The zip's size. "finalize archive zip: %w".
    [[nodiscard]] Result<std::int64_t> finish();

    std::uint64_t entries() const { return entries_; }
    // Writes ZIP64 records for every entry and the end, as a zip past 4 GiB or 65,535 entries needs.
    void setAlwaysZip64(bool on) { alwaysZip64_ = on; }

private:
    ZipStreamWriter() = default;
    struct Entry {
        std::string name;
        std::uint16_t method = 0;
        std::uint16_t dosTime = 0, dosDate = 0;
        std::uint32_t mtime = 0;
        std::uint32_t mode = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0, size = 0;
        std::uint64_t offset = 0;
        bool localZip64 = false;
    };
    Status writeLocalHeader(Entry& entry);
    Status patchLocalHeader(const Entry& entry);
    Status appendCentralRecord(const Entry& entry);
    Status deflateInto(std::string_view bytes, int flush);
    Status put(const void* data, std::size_t size);
    Status flush();
    Status patch(std::uint64_t offset, const void* data, std::size_t size);
    std::uint64_t position() const { return flushed_ + used_; }

    int fd_ = -1;
    std::filesystem::path path_;
    std::filesystem::path spoolPath_;
    std::FILE* spool_ = nullptr;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::uint64_t flushed_ = 0;  // file offset of buffer_[0]
    std::uint64_t entries_ = 0;
    std::uint64_t centralBytes_ = 0;
    bool alwaysZip64_ = false;
    // The deflated entry being written.
    Entry open_{};
    bool deflating_ = false;
    z_stream zs_{};
    std::vector<unsigned char> zout_;
};

// Reads a finished zip's end records and central directory back from disk, one record at a
// time, and checks them: the directory lies where the end record says and holds `expected`
// entries, each pointing at a local header of the same name. Errors: "open completed archive
// zip: %w", "completed archive zip has no entries", "completed archive zip holds %d entries,
// expected %d".
[[nodiscard]] Status verifyZipStream(const std::filesystem::path& path, std::uint64_t expected);

}  // namespace rivo::timelapse
