// The messages of qib_scrubber (catalog "qib_scrubber").  Indexes without a
// text are not used by this build.

#include "qscrub.h"

namespace {

// Supplies the text of each message the scrubber prints and bundles the texts with their catalog
// numbers into one table for the message routines. A message is found by its position in the
// array, so a new text goes at the end and an unused slot keeps its empty string; removing one
// would shift every later message. The arguments a caller passes must match the placeholders in
// order and type: the parameter reader's bad-days error gives an int line and then a string, as
// text 25 expects. Texts 16 and 17 both fill twelve columns, matching the dashed rulers: 42 prints
// as eight blanks, 42 and two blanks.
const char* const texts[QSCRUB_MSG_COUNT] = {
    /* 0 */ "Usage: %s [-long] [-stats_only] [-nlog]\n"
            "                      {-lqibs | qib-storage-dir-pname ...}\n",
    /* 1 */ "QIB scrubber started at %s.\n\n",
    /* 2 */ "QIB scrubber done at %s (exit status %d).\n\n\n",
    /* 3 */ "Started QIB \"%s\" at %s.\n",
    /* 4 */ "Finished QIB \"%s\" at %s.\n\n",
    /* 5 */ "Event scrubbing done.\n",
    /* 6 */ "Event scrubbing not done.\n",
    /* 7 */ "Event statistics done.\n",
    /* 8 */ "Event statistics not done.\n",
    /* 9 */ "Number of   Number of   Kind of event\nobjects     events      by meta-type\n",
    /* 10 */ "Number of   Number of   Kind of event by meta-type,\n"
             "objects     events      by event kind, by operation\n",
    /* 11 */ "----------  ----------  -------------------------------\n",
    /* 12 */ "Number of   Events      Events      Events      Kind of event\n"
             "objects     before      deleted     after       by meta-type\n",
    /* 13 */ "Number of   Events      Events      Events      Kind of event by meta-type,\n"
             "objects     before      deleted     after       by event kind, by operation\n",
    /* 14 */ "----------  ----------  ----------  ----------  -------------------------------\n",
    /* 15 */ "  ",
    /* 16 */ "%10lu  ",
    /* 17 */ "            ",
    /* 18 */ "unknown operation\n",
    /* 19 */ "total in QIB\n",
    /* 20 */ "Errors in qib scrubbing parameters file \"%s\".\n",
    /* 21 */ "(line %d) Unrecognized operation: \"%s\".\n",
    /* 22 */ "(line %d) Unsupported operation: \"%s\".\n",
    /* 23 */ "(line %d) Duplicate operation: \"%s\".\n",
    /* 24 */ "(line %d) Number of days required.\n",
    /* 25 */ "(line %d) Invalid number of days: \"%s\".\n",
    /* 26 */ "(line %d) -keep_last number of days should be >= -keep_all days.\n",
    /* 27 */ "(line %d) Duplicate option: \"%s\".\n",
    /* 28 */ "(line %d) Unrecognized option: \"%s\".\n",
    /* 29 */ "(line %d) -keep_all is required.\n",
    /* 30 */ "Scrubbing QIBs:\n",
    /* 31 */ "Using scrubbing parameters: \"%s\"\n",
    /* 32 */ "(line %d) Unrecognized keyword: \"%s\".\n",
    /* 33 */ "(line %d) -keep is required.\n",
    /* 34 */ "Oplog scrubbing done.\n",
    /* 35 */ "Oplog scrubbing not done.\n",
    /* 36 */ "%d Oplog entries created before %s have been deleted.\n",
    /* 37 */ "%d Export rows created before %s have been deleted.\n",
    /* 38 */ "Permission denied to delete export rows.\n",
    /* 39 */ "Delete transaction size is invalid or missing, assuming 1.\n",
    /* 40 */ "Event scrubbing for QIB storage %s took %d seconds.\n",
    /* 41 */ "Event deletion for QIB storage %s took %d seconds, which is %.2f percent of total "
             "event scrubbing for this QIB.\n",
    /* 42 */ "",
    /* 43 */ "",
    /* 44 */ "",
    /* 45 */ "Delete event transaction size is too big, reducing it to %d deletions per "
             "transaction.\n",
    /* 46 */ "",
    /* 47 */ "No event and no oplog scrubbing specified, there is nothing to do, exiting.\n",
    /* 48 */ "qib_scrubber ran out of memory, exiting.\n",
    /* 49 */ "Delete event transaction size cannot be less than 1, changing it to 1.\n",
    /* 50 */ "",
    /* 51 */ "",
    /* 52 */ "",
    /* 53 */ "The following QIBs are locked: %s; continuing checking them silently for %d more "
             "minutes.\n",
    /* 54 */ "QIB %s will not be scrubbed because it has been locked for more than a week.\n",
    /* 55 */ "The following QIBs were not scrubbed due to errors: %s.\n",
    /* 56 */ "",
    /* 57 */ "The QIB %s was not scrubbed due to it being locked.\n",
    /* 58 */ "QIB %s was not scrubbed because it is not hosted locally.\n",
    /* 59 */ "QIB %s was not scrubbed becuse the user is not privileged.\n",
};

// Static storage, because the message table keeps a pointer to this array for the whole run. It
// holds zeros until make_cat_nums fills it.
std::int16_t cat_nums_init[QSCRUB_MSG_COUNT];
// Called from the initializer of the message table below, so the numbers are filled in during
// program start-up, before main uses them.
const std::int16_t* make_cat_nums() {
    // Catalog numbers start at 1 while array indexes start at 0: text 0 gets number 1 and text 59
    // gets number 60. The 16-bit type limits the count to 32767.
    for (int i = 0; i < QSCRUB_MSG_COUNT; ++i) cat_nums_init[i] = static_cast<std::int16_t>(i + 1);
    return cat_nums_init;
}

}  // namespace

// The count covers both arrays, so texts and numbers must stay the same length. With fewer texts
// than QSCRUB_MSG_COUNT the remaining entries would be null pointers, while too many would not
// compile.
const imsg_msg_table _qscrub_qib_scrubber_msg_table = {
    "qib_scrubber", "qib_scrubber", 1, QSCRUB_MSG_COUNT, texts, make_cat_nums()};
