#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnel::testing {

// A path that the build gave a program under a name (tarnel_build_paths,
// cmake/TarnelBuildPaths.cmake).
struct BuildPath {
    std::string_view name;
    const char* path;
};

// Every path the build gave this program, defined in the source file it
// generated for the program. The paths differ in every clone, so they stay off
// the compile lines: a compiler cache then finds those alike in every clone.
std::span<const BuildPath> buildPaths();

// The path given under `name`: what the macro of that name reads. Throws when
// the program was given none, so that a test never runs on an empty path.
inline const char* buildPath(std::string_view name) {
    for (const BuildPath& path : buildPaths()) {
        if (path.name == name) return path.path;
    }
    throw std::runtime_error("no build path " + std::string(name) + " was given to this program");
}

}  // namespace tarnel::testing
