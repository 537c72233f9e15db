// tessary-exchange: swaps two paths in one step, "tessary-exchange A B": afterwards A names what B named and B what
// A named. The update swap uses it to put the new application in the old one's place, so that there is no moment,
// however the swap is interrupted, at which the person has no application there at all. Both must exist on the same
// file system, and the file system must know how to exchange; otherwise nothing changes. Status 0 once swapped, 1
// when not (with the reason on standard error), 2 for bad usage.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: tessary-exchange A B\n", stderr);
        return 2;
    }
    if (::renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
        std::fprintf(stderr, "tessary-exchange: cannot exchange %s and %s: %s\n", argv[1], argv[2],
                     std::strerror(errno));
        return 1;
    }
    return 0;
}
