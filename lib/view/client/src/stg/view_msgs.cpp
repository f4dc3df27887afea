// The view client's message table; indexes without a text of their own are
// left empty for the messages still to come.
#include "view/view_msgs.h"

#include <cstdint>

namespace {

// Builds, at compile time, the text and the number of every view client message and ties them
// together in one exported table. make_texts gives each index a string and make_numbers gives each
// index its number; both arrays have VIEW_MSG_COUNT entries, so one index selects a matching pair.
// Callers such as the config spec code pass the table's address, an index and the values for the
// text's conversions. Those values must agree with the text in count, order and type, and nothing
// here checks that. The arrays are constants, so the table needs no set-up call before its first
// use.
struct texts_t {
    // The array sits in a struct because a function cannot return a bare array. The highest index
    // assigned below is 434, so VIEW_MSG_COUNT has to be at least 435.
    const char* v[VIEW_MSG_COUNT];
};

// Being evaluated for a constexpr object, an assignment past the end of the array stops the build
// instead of overwriting memory. An index assigned twice is not caught: the later text would win
// without a word.
constexpr texts_t make_texts() {
    texts_t t{};
    // The value-initialised slots are null pointers, so each one is first pointed at a real
    // string. This has to run before the assignments below, or it would wipe their texts.
    for (auto& s : t.v) s = "";
    t.v[5] = "Setting current working directory to \"%s\".\n";
    t.v[56] = "Couldn't set view tag %s: %s\n";
    t.v[127] = "Unable to preserve working dir \"%s\" from old view in new view: %s.\n";
    t.v[172] = "Couldn't unset view: %s\n";
    // The two literals join into a single string with one conversion; the line break in the middle
    // belongs to the message.
    t.v[330] = ("The TESK file system is not installed or not loaded,\n or the 'view root' is not "
                "mounted or is inaccessible: %s.\n");
    // The assignments are not in index order, and need not be: each names its own slot. Look for
    // the index in the whole function before taking a free one.
    t.v[7] = "Unexpected option '%s' in the config file, ignored.\n";
    t.v[19] = "invalid view definition file %s: %s\n";
    t.v[20] = "%s isn't a view: %s\n";
    t.v[53] = "Unable to malloc storage.\n";
    t.v[89] = "Connected to wrong lorvex '%s'\n";
    t.v[92] = "See view server error log and/or look for lorvex problem on host %s\n";
    t.v[93] = "Timed out trying to start lorvex for view %s:%s\n";
    t.v[124] = "Unable to get view object registry information for view \"%s\": %s\n";
    t.v[126] = "Unable to get view tag registry information for view \"%s\": %s\n";
    t.v[167] = "Unable to find view by uuid:%s, last known at \"%s:%s\".\n";
    t.v[198] = "Additional information may be available in the view log on host \"%s\".\n";
    t.v[199] = "Unable to get view state: %s.\n";
    t.v[200] = "Unable to get view update info: %s.\n";
    t.v[201] = "View \"%s:%s\" doesn't support snapshot views: wrong version of Corvandel.\n";
    t.v[202] = "Unable to create snapshot view database for view \"%s:%s\".\n";
    t.v[243] = "Unable to open snapshot view \"%s\".\n";
    t.v[245] = "Unable to establish connection to snapshot view \"%s\": %s\n";
    t.v[247] = "Corrupt snapshot view info file \"%s\".\n";
    t.v[248] = "Unable to register new snapshot view: %s\n";
    t.v[249] = "snapshot view may not be recognized by some commands.\n";
    t.v[250] = "Unable to create snapshot view \"%s\".\n";
    t.v[251] = "Unable to properly unregister snapshot view: %s\n";
    t.v[252] = "Unable to remove the snapshot view directory.\n";
    t.v[256] = "Can't set modification time of \"%s\": %s.\n";
    t.v[258] = "Unable to rename \"%s\": %s.\n";
    t.v[259] = "Unable to create unique tmp pathname for \"%s\".\n";
    t.v[261] = "Unable to compute checksum for \"%s\".\n";
    t.v[283] = "bad update op \"%d\".\n";
    t.v[291] = "Unhandled remove action.\n";
    t.v[311] = "Symbolic Link cycle detected for \"%s\".\n";
    // The sizes are read as unsigned long long, so a value of another integer type has to be cast
    // by the caller.
    t.v[316] = "size of \"%s\" is %llu, expected %llu.\n";
    t.v[317] =
        "This is a \"%s\" text mode view.  Is the QIB element's text mode information "
        "correct?\n";
    t.v[387] = "Unable to remove \"%s\" because it is in use.\n";
    t.v[321] = "Unable to get the absolute pathname of \"%s\": %s.\n";
    t.v[380] = "Unable to locate user's home directory\n";
    t.v[407] = "Unable to open corvandel snapshot view registry: %s.\n";
    // Index 305 holds the same text under a number of its own, so a change of wording here does
    // not reach that one.
    t.v[203] = "Unable to load \"%s\": %s.\n";
    t.v[204] = "Unable to rename \"%s\" \"%s\": %s.\n";
    t.v[205] = "Unable to determine if \"%s\" \"%s\" is loaded: %s.\n";
    t.v[206] = "Unable to update attributes for \"%s\": %s.\n";
    t.v[207] = "Unable to determine if \"%s\" is hijacked: %s.\n";
    t.v[208] = "Unable to begin update session: %s.\n";
    t.v[209] = "Unable to end update session: %s.\n";
    t.v[210] = "Unable to get number of loaded objects: %s.\n";
    t.v[211] = "Unable to get load rules from config spec: %s.\n";
    t.v[212] = "Unable to get loaded pathnames for object (replica %s, oid %s): %s.\n";
    t.v[213] = "Unable to get aliases for loaded pathnames: %s.\n";
    t.v[214] = "Unable to get unvisited objects list: %s.\n";
    t.v[215] = "Unable to invalidate object information \"%s\": %s.\n";
    t.v[216] = "Unable to unload object \"%s\": %s.\n";
    t.v[331] = "invalid view definition file %s: unexpected end-of-file.\n";
    t.v[335] = "View tag \"%s\": %s\n";
    t.v[336] = "Error trying to contact lorvex for view %s:%s: %s\n";
    // The version, an int, comes before the file name here.
    t.v[340] = "Unrecognized access info file format version (%d) in \"%s\".\n";
    t.v[341] = "Unrecognized access info record type \"%s\".\n";
    t.v[342] = "Invalid access info data in \"%s\".\n";
    t.v[346] = "Additional information may be available in the admin server log on host \"%s\".\n";
    t.v[347] = "Unable to get info for view \"%s\" on host \"%s\": %s\n";
    t.v[348] = "Unable to verify view storage path \"%s\" on host \"%s\": %s\n";
    t.v[349] = "Unable to verify view storage path \"%s\" on local host: %s\n";
    t.v[350] = "Unable to get info for view \"%s\" on local host: %s\n";
    // The item names from here on end without a line feed, so that they can stand inside another
    // line.
    t.v[354] = "Unknown item";
    t.v[355] = "View private storage";
    t.v[356] = "View database";
    t.v[357] = "View database state file";
    t.v[358] = "Database dump file";
    t.v[359] = "View group identity file";
    t.v[360] = "View readme file";
    t.v[361] = "Configuration specification";
    t.v[362] = "Compiled config spec";
    t.v[363] = "View identity directory";
    t.v[365] = "View definition file";
    t.v[366] = "View server lock file";
    // This one reads a long, while the next message reads its item as an int; the same variable
    // cannot be passed to both without a cast.
    t.v[367] = "**unknown view storage item (%ld)**";
    t.v[368] = "Could not get pathname for storage item %d (%s).\n";
    t.v[369] = "\"%s\" is not a directory, cannot use it for admin data.\n";
    t.v[370] =
        "Unable to allocate a unique pathname for admin datafile.  Last path tried was \"%s\".\n";
    t.v[371] = "Unexpected error, remote info system called with unknown data type \"%s\".\n";
    t.v[372] = "View administration data";
    t.v[373] = "View config spec backup";
    t.v[374] = "View compiled config spec backup";
    t.v[375] = "View new database";
    t.v[376] = "View access information";
    t.v[377] = "Unable to get credentials for view \"%s\": %s.\n";
    t.v[378] = "Unable to get string credentials for view \"%s\": %s.\n";
    t.v[379] = "Unable to check ownership and protections of view storage root \"%s\": %s.\n";
    t.v[385] = "Unable to reparent view. (%s).\n";
    t.v[395] = "View hostname file";
    t.v[393] = "view client name cache hash table creation failed (%s).\n";
    t.v[396] = "Unable to create tempfile: %s.\n";
    t.v[421] = "socket: %s (%d)\n";
    // The load observer and the hijack decision.
    t.v[217] = "Loading \"%s\".\n";
    // The size is printed as given, in KB, so the caller divides first: 2048 bytes are passed as 2
    // here but as 2048 to the "(%llu bytes)" text at index 222.
    t.v[218] =
        "Done loading \"%s\" (Loaded %d objects, copied %llu KB, skipped %d unreadable objects).\n";
    t.v[219] = "Processing dir \"%s\".\n";
    t.v[220] = "End dir \"%s\".\n";
    t.v[221] = "Making dir \"%s\".\n";
    t.v[222] = "Loading \"%s\" (%llu bytes).\n";
    t.v[223] = "Changing modify-time of \"%s\".\n";
    t.v[224] = "Keeping hijacked object \"%s\" - base \"%s\".\n";
    t.v[225] = "Up to date \"%s\".\n";
    // There is no line end, so repeated dots run on along one line.
    t.v[226] = ".";
    t.v[227] = "Skipping object with disallowed type \"%s\".\n";
    t.v[228] = "Checkedout \"%s\".\n";
    t.v[229] = ".";
    t.v[230] = "Keeping \"%s\".\n";
    t.v[231] = "Beginning unload phase.\n";
    // The path comes in three parts, two strings with a single character between them: "a", '/'
    // and "b" print as "a/b". Passing a string for the middle part would break the format.
    t.v[232] = "Unloaded \"%s%c%s\" (but not removed).\n";
    t.v[233] = "Unloaded \"%s%c%s\".\n";
    t.v[234] = "Unloaded \"%s%c%s\" (hijacked object saved in \"%s\").\n";
    t.v[235] = "Keeping \"%s%c%s\".\n";
    t.v[236] = "Ignoring \"%s%c%s\".\n";
    t.v[237] = "Unrecognized unvisited object state for \"%s%c%s\".\n";
    t.v[238] = "%d objects were eliminated from the new config spec's load rules:\n";
    // The count heads a list: the next text prints one indented object per line, and the question
    // after it has no line end, leaving the cursor behind it.
    t.v[239] = "    \"%s\"\n";
    t.v[240] = "Continue, and unload these objects?";
    t.v[254] = "Unable to connect to QIB \"%s\": %s.\n";
    t.v[262] = "%s %s";
    t.v[263] = "Unexpected ws_name_state:%d\n";
    // The literals are joined with nothing between them, so the blanks at the end of the first one
    // keep the sentences apart.
    t.v[264] =
        "Keeping hijacked file \"%s\" could result in losing a prior version's modifications.  "
        "The hijacked file will be renamed.\n";
    t.v[295] = "(renaming original hijacked object to \"%s\").\n";
    t.v[296] = "Unable to create unique rename pathname for \"%s\".\n";
    t.v[305] = "Unable to load \"%s\": %s.\n";
    t.v[314] = "Unloaded \"%s%c%s\" (checkedout object saved in \"%s\").\n";
    t.v[320] = "Unable to determine path of object: %s.\n";
    t.v[329] = "Keeping hijacked object \"%s\" - base no longer known.\n";
    t.v[339] = "Unloaded \"%s%c%s\" (directory saved in \"%s\").\n";
    t.v[381] = "Making symbolic link \"%s\" -> \"%s\".\n";
    // The skipped count comes before the size, the reverse of index 218. For 10 loaded, 2 skipped
    // and 40 KB the values are 10, 2, 40 here, but 10, 40, 2 after the name there.
    t.v[424] = "Summary:\n  Loaded Objects: %d (%d skipped)\n  Total size: %llu KB\n";
    t.v[425] =
        "Total %d unreadable scopes and %d unreadable elements were not loaded due to insufficient "
        "permissions; please contact your Corvandel administrator and request access if these "
        "elements are required in your workspace.\n";
    t.v[428] = "Load session operation generation number %u\n";
    t.v[430] = "Load scope OID %s\n";
    t.v[432] = "End QIB.\n";
    t.v[433] = "QIB replica UUID %s\n";
    t.v[434] = "QIB family OID %s\n";
    // View tags and configuration specifications.
    t.v[11] = "Unexpected error";
    t.v[134] = "Host '%s' has no free view export ID numbers\n";
    // tell_server prints this and the next text as warnings when the view server does not take the
    // new specification; in reachable storage the files have already been changed by then.
    t.v[151] = "Config spec OK, but unable to tell view server to load.\n";
    t.v[152] = "View server should be restarted.\n";
    // restore_pair passes the backup, the file it should replace and the status text. When only
    // the removal of a backup failed, it names the compiled pair.
    t.v[153] = "Unable to restore %s to %s: %s\n";
    t.v[154] = "Original config spec may be in an unreliable state.\n";
    t.v[171] = "You cannot use a snapshot view with the TESK.\n";
    t.v[315] = "The view cannot be started because the TESK is not installed.\n";
    // Printed for a restricted handle before the config spec functions touch the storage. It takes
    // no values and fills two lines.
    t.v[343] =
        "Operation requires a valid network path to the view storage.\nNot supported on a view "
        "restricted handle.\n";
    // append_load_rules prints this when the source's last byte is not a line feed and adding one
    // fails; without that line feed the first new load rule would run on into the last line.
    t.v[386] = "Unable to append line terminator to config spec: %s.\n";
    t.v[394] = "View tag registry entry for tag '%s' already exists.\n";
    // check_rule_order compares the first load rule's position with the last ordinary rule's: load
    // at 2 and ordinary at 5 gives this message, load at 6 and ordinary at 5 passes.
    t.v[399] =
        "Unable to replace config spec load rules: An existing load rule precedes a non-load "
        "rule.\n";
    t.v[419] =
        "Unable to activate dynamic view \"%s\":\nCannot access host \"%s\" using any known "
        "network address.\nThe TESK on this host does not support IPv6.\n";
    t.v[420] = "Unusable address: %s\n";
    // The workspace handle by view handle, web views, and the look-ups on
    // loaded objects.
    t.v[244] = "Unable to determine snapshot view: %s\n";
    t.v[246] = "Unable to open snapshot view.\n";
    t.v[253] = "Unacceptable object type (%s) for \"%s\".\n";
    t.v[265] = "Unable to get QIB root fhandle \"%s\": %s.\n";
    t.v[266] = "Unable to lookup QIB symlink: %s.\n";
    t.v[267] = "\"%s\" is not a QIB symbolic link.\n";
    t.v[268] = "Unable to read QIB symlink text: %s.\n";
    t.v[270] = "Unable to resolve QIB symlink \"%s\": %s.\n";
    t.v[271] = "resolved <%d,\"%s\"> to the same object; isa_slink=%d\n";
    // Takes four values, a number and a name for each side, where the text above ends in a lone
    // number.
    t.v[272] = "resolved <%d,\"%s\"> to <%d,\"%s\"> but it's another slink.\n";
    t.v[273] = "Not a relative pathname: \"%s\".\n";
    t.v[274] = "Unable to lookup \"%s\": %s.\n";
    t.v[290] = "Unhandled mtype \"%s\" for \"%s\".\n";
    t.v[384] = "Unable to prepare symlink target template for \"%s\": %s\n";
    t.v[398] = "This tool should not be used to access a Web View.  All access to a Web view should be via the Web interface.  Changes in the view's server side state will not be reflected in the client side view state.\n";
    t.v[260] = "unhandled ftype (%d) for \"%s\".\n";
    t.v[306] = "no load rules";
    t.v[307] = "loaded";
    t.v[308] = "needs full update";
    t.v[309] = "updating";
    // Unlike the state names above it, this text needs a value: state 7 prints as "<unrecognized>
    // (7)".
    t.v[310] = "<unrecognized> (%d)";
    t.v[390] = "Server provided no cleartext when required for \"%s\".\n";
    // The update log's comment lines.
    t.v[298] = "Corvandel snapshot view update log";
    t.v[299] = "Update session parameters:";
    t.v[300] = "Preview of actions required to update the view:";
    t.v[301] = "Actions taken to update the view:";
    t.v[302] = "Update session status:";
    t.v[344] = "Post-update operations:";
    t.v[345] = "\"%s\" does not exist for appending.\n";
    // Load sessions.
    t.v[241] = "A snapshot view update is in progress (since %s by %s (process %s)).\n";
    t.v[242] = "The snapshot view is in an inappropriate state \"%s\" for this operation.\n";
    t.v[280] = "Unable to begin snapshot view update session.\n";
    t.v[281] = "Unable to terminate previous update session.\n";
    t.v[288] = "Unable to set config spec.\n";
    // The expected first character is the second value and is passed as a character: "a/b" with
    // '/' says that the name does not begin with a "/".
    t.v[277] = "Pathname \"%s\" is not a full QIB pathname: it does not begin with a \"%c\".\n";
    t.v[282] = "No config spec load rule for \"%s\".\n";
    t.v[324] = "%d config spec load rule problems encountered.\n";
    t.v[276] = "Unable to load \"%s\".\n";
    t.v[351] = "Unable to determine version for QIB root directory element.\n";
    t.v[352] = "Unable to lookup \"%s\" in \"%s\": %s.\n";
    t.v[353] = "Unable to lookup \"%s\": %s.\n";
    t.v[318] = "Unable to get text mode for QIB \"%s\": %s.\n";
    t.v[319] = "Unable to load \"%s\": QIB \"%s\" is not enabled for %s text mode.\n";
    return t;
}

struct numbers_t {
    // Sixteen bits hold at most 32767, which bounds VIEW_MSG_COUNT, since the last number equals
    // it.
    std::int16_t v[VIEW_MSG_COUNT];
};
constexpr numbers_t make_numbers() {
    numbers_t n{};
    // Numbers start at 1, so index 0 has number 1 and index 153 has number 154. The cast would
    // hide a number too large for the type.
    for (int i = 0; i < VIEW_MSG_COUNT; ++i) n.v[i] = static_cast<std::int16_t>(i + 1);
    return n;
}

// The table refers to this array rather than holding the texts, so it must live as long as the
// program, as a namespace-scope constant does.
constexpr texts_t view_texts = make_texts();
constexpr numbers_t view_numbers = make_numbers();

}  // namespace

// A const object is local to its source file unless declared extern first, so the header included
// at the top is what lets other files link to this table. The single count covers both arrays,
// which must therefore keep the same length.
const imsg_msg_table _view_view_msg_table = {
    "view_lib", VIEW_SUBSYS, 48, VIEW_MSG_COUNT, view_texts.v, view_numbers.v,
};
