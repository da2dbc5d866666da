#pragma once
// A stream buffer that owns a C stream, for the FileStream implementations of both
// systems: each opens the file its own way and hands the stream over.

#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <ios>

namespace kobu::platform::detail {

class OwnedFileBuffer : public __gnu_cxx::stdio_filebuf<char> {
public:
    OwnedFileBuffer(std::FILE* file, std::ios::openmode mode) : stdio_filebuf(file, mode), file_(file) {}
    ~OwnedFileBuffer() override {
        // The base class flushes on close() but leaves the C stream open.
        close();
        std::fclose(file_);
    }
    OwnedFileBuffer(const OwnedFileBuffer&) = delete;
    OwnedFileBuffer& operator=(const OwnedFileBuffer&) = delete;

private:
    std::FILE* file_;
};

inline std::ios::openmode streamMode(bool append) { return append ? std::ios::out | std::ios::app : std::ios::in; }

}  // namespace kobu::platform::detail
