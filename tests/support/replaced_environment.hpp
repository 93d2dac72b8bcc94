/*
 * Swaps the process-wide environ for a null-terminated array of pointers into strings this object
 * owns, and puts the saved pointer back on destruction; now() copies whatever environ holds at the
 * moment.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tarnel {

// This process's environment, replaced for the test and put back after it.
class ReplacedEnvironment {
public:
    explicit ReplacedEnvironment(std::vector<std::string> entries) : entries_(std::move(entries)) {
        // The pointers aim into the buffers of entries_, which is filled first and never changed
        // afterwards, so they stay valid for the object's life.
        for (std::string& entry : entries_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
        saved_ = environ;
        environ = pointers_.data();
    }
    ~ReplacedEnvironment() { environ = saved_; }
    ReplacedEnvironment(const ReplacedEnvironment&) = delete;
    ReplacedEnvironment& operator=(const ReplacedEnvironment&) = delete;

    [[nodiscard]] static std::vector<std::string> now() {
        std::vector<std::string> entries;
        for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
        return entries;
    }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
    char** saved_ = nullptr;
};

}  // namespace tarnel
