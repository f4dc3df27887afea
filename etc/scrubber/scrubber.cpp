// scrubber: see scrub/scrub.h.
#include "scrub/scrub.h"

int main(int argc, char** argv) {
    return scrub_main(argc, argv);
}
