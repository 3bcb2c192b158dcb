// Whole files in the unit tests: the one way to read one and to write one.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The whole file, empty when it cannot be read.
inline std::string read_file(const std::string& path)
{
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// Replaces path (removed first, so a symlink standing there is not written
// through) by a file of mode holding data; a failure fails the test.
inline void write_file_data(const std::string& path, const void* data, size_t len, mode_t mode)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << path << ": " << strerror(errno);
        return;
    }
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ADD_FAILURE() << "cannot write " << path << ": " << strerror(errno);
            break;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    fchmod(fd, mode);
    close(fd);
}

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    write_file_data(path, text.data(), text.size(), mode);
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode = 0644)
{
    write_file_data(path, bytes.data(), bytes.size(), mode);
}
