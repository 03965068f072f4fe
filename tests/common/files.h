// Whole-file reads and writes for test fixtures, which set up and inspect
// slots, VirtualBox homes and guest folders by the file.
#ifndef TQ_TESTS_COMMON_FILES_H
#define TQ_TESTS_COMMON_FILES_H

#include <string>

namespace tq_test {

// The file's bytes; empty when it is missing or cannot be read.
std::string read_file(const std::string& path);
// Replaces the file with text; false when it cannot be written.
bool write_file(const std::string& path, const std::string& text);
// Adds text at the end of the file, making it when missing.
bool append_file(const std::string& path, const std::string& text);

}  // namespace tq_test

#endif  // TQ_TESTS_COMMON_FILES_H
