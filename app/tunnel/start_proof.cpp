/*
 * Turns the verdict on this process's own exec into a cause its user can act on, and each cause
 * into a fixed notice in two languages. judgeThisStart looks the group up and asks ExecProof to
 * judge the process. Only when that finds a gap does it read the running image through
 * /proc/self/exe: its status, its mount flags and the kernel's name for it. causeOfGap then tells
 * the gaps apart from those three facts. unprovenStartNotice maps a cause to its texts, and
 * UnprovenStartError shows the English one. Any failure to read the image gives unreadable, never
 * an exception.
 */
#include "app/tunnel/start_proof.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>

#include "common/base/unique_fd.hpp"

namespace tarnel {

// A pure mapping with no system calls, so the cause is decided only by its arguments. The image
// test runs before the nosuid and gap tests for the three id-related gaps. For example, a
// notSecure gap whose image is not root's set-group-ID program gives builtWithoutRoot, not
// startedByGroupHolder.
UnprovenStart causeOfGap(ExecProof::Gap gap, const struct stat& image, bool nosuid, std::string_view imagePath,
                         gid_t group) {
    switch (gap) {
        // A program the judge cannot place and a proof it cannot read both come out as unreadable.
        case ExecProof::Gap::foreignProgram:
        case ExecProof::Gap::unreadable: return UnprovenStart::unreadable;
        case ExecProof::Gap::notSecure:
        case ExecProof::Gap::groupNotHeld:
        case ExecProof::Gap::notRootsProgram:
            // Without root's set-group-ID program no exec could give the
            // proof, wherever it lies and whoever started it.
            if (!ExecProof::isRootsSetGroupProgram(image, group)) return UnprovenStart::builtWithoutRoot;
            if (nosuid) return UnprovenStart::mountedNosuid;
            // For root's program on a mount without nosuid, notSecure gives startedByGroupHolder.
            // Both groupNotHeld and notRootsProgram give startedUnderTracer.
            return gap == ExecProof::Gap::notSecure ? UnprovenStart::startedByGroupHolder
                                                    : UnprovenStart::startedUnderTracer;
        case ExecProof::Gap::placeChangeable: return UnprovenStart::placeNotRootsAlone;
        case ExecProof::Gap::elsewhere:
            // Linux's readlink of /proc/self/exe ends in " (deleted)" once the file has been
            // unlinked. That suffix separates a replaced program from one that lies on a path
            // other users can change.
            return imagePath.ends_with(" (deleted)") ? UnprovenStart::programReplaced
                                                     : UnprovenStart::placeNotRootsAlone;
    }
    // Reached only for a gap value outside the listed enumerators.
    return UnprovenStart::unreadable;
}

std::optional<UnprovenStart> judgeThisStart(std::string_view group) {
    const ExecProof::GroupLookup found = ExecProof::lookUpGroup(group);
    // A lookup that yields no group refuses every start, before the process itself is judged.
    if (!found.group) return UnprovenStart::groupMissing;
    const auto gap = ExecProof::judgeThisProcess(*found.group);
    // A proven start returns here, so /proc is read only on the refusal path.
    if (!gap) return std::nullopt;
    // The descriptor is opened on the running image itself. fstat and fstatvfs then describe that
    // file, not whatever the path names now.
    const UniqueFd image(::open("/proc/self/exe", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::array<char, PATH_MAX> path{};
    // readlink writes no terminating NUL, so only `length` bytes of `path` count as the name.
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    struct stat status {};
    struct statvfs mount {};
    // A length that fills the whole buffer may be truncated. For example, with a PATH_MAX of 4096
    // a result of 4096 is rejected and treated like a failed open or stat.
    if (!image || length < 1 || static_cast<std::size_t>(length) >= path.size() ||
        ::fstat(image.get(), &status) != 0 || ::fstatvfs(image.get(), &mount) != 0) {
        return UnprovenStart::unreadable;
    }
    // statvfs reports the nosuid mount option as the ST_NOSUID bit of f_flag.
    return causeOfGap(*gap, status, (mount.f_flag & ST_NOSUID) != 0,
                      std::string_view(path.data(), static_cast<std::size_t>(length)), *found.group);
}

UnprovenStartNotice unprovenStartNotice(UnprovenStart cause) {
    // Each cause returns its own pair of texts. unreadable breaks out to the shared text below,
    // which also covers a value outside the enum.
    switch (cause) {
        case UnprovenStart::groupMissing:
            return {"The privileged helper refuses every start of Tarnel Direct: the system group tarnel-direct is "
                    "missing or has members. Make it a system group without members (groupadd --system "
                    "tarnel-direct), then install Tarnel Direct again as root.",
                    "Привилегированный помощник отклоняет любой запуск Tarnel Direct: системной группы tarnel-direct "
                    "нет или в ней есть участники. Создайте её как системную группу без участников (groupadd "
                    "--system tarnel-direct) и снова установите Tarnel Direct от имени root."};
        case UnprovenStart::builtWithoutRoot:
            return {"The privileged helper refuses this start: the program is not root's and set-group-ID to "
                    "tarnel-direct (built without root, or copied). Build or install Tarnel Direct as root "
                    "(root:tarnel-direct, mode 2755).",
                    "Привилегированный помощник отклоняет этот запуск: программа не принадлежит root или не имеет "
                    "бита set-group-ID группы tarnel-direct (собрана без root или скопирована). Соберите или "
                    "установите Tarnel Direct от имени root (root:tarnel-direct, режим 2755)."};
        case UnprovenStart::mountedNosuid:
            return {"The privileged helper refuses this start: Tarnel Direct lies on a file system mounted nosuid, "
                    "so the system gave it no proof of a clean start. Install it on a file system mounted without "
                    "nosuid.",
                    "Привилегированный помощник отклоняет этот запуск: Tarnel Direct лежит в файловой системе, "
                    "смонтированной с nosuid, и система не дала ему доказательства чистого запуска. Установите его в "
                    "файловую систему, смонтированную без nosuid."};
        case UnprovenStart::placeNotRootsAlone:
            return {"The privileged helper refuses this start: a folder on the way to the program may be changed by "
                    "a user other than root, or the way goes through a link. Install Tarnel Direct in folders that "
                    "only root can change, from / down.",
                    "Привилегированный помощник отклоняет этот запуск: папку на пути к программе может изменить не "
                    "только root, или путь проходит через ссылку. Установите Tarnel Direct в папки, которые может "
                    "менять только root, начиная с /."};
        case UnprovenStart::startedByGroupHolder:
            return {"The privileged helper refuses this start: Tarnel Direct was started by a program that already "
                    "holds its group, so this start carries no proof. Quit and open Tarnel Direct again from the "
                    "desktop or a shell.",
                    "Привилегированный помощник отклоняет этот запуск: Tarnel Direct запущен программой, у которой "
                    "уже есть его группа, поэтому у запуска нет доказательства. Закройте Tarnel Direct и откройте "
                    "его снова с рабочего стола или из оболочки."};
        case UnprovenStart::startedUnderTracer:
            return {"The privileged helper refuses this start: Tarnel Direct was started under a debugger or tracer, "
                    "which kept its group from it. Quit and open it again without one.",
                    "Привилегированный помощник отклоняет этот запуск: Tarnel Direct запущен под отладчиком или "
                    "трассировщиком, и группа ему не досталась. Закройте его и откройте снова без отладчика."};
        case UnprovenStart::programReplaced:
            return {"The privileged helper refuses this start: the program was replaced or removed after Tarnel "
                    "Direct started. Quit and open it again.",
                    "Привилегированный помощник отклоняет этот запуск: программу заменили или удалили после запуска "
                    "Tarnel Direct. Закройте его и откройте снова."};
        case UnprovenStart::unreadable: break;
    }
    // Text for unreadable, and for any cause the switch does not return for.
    return {"The privileged helper refuses this start: its proof of a clean start cannot be read. Quit and open "
            "Tarnel Direct again.",
            "Привилегированный помощник отклоняет этот запуск: доказательство чистого запуска не удаётся прочитать. "
            "Закройте Tarnel Direct и откройте его снова."};
}

}  // namespace tarnel
