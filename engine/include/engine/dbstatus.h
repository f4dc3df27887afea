// Status codes of the record engine and their texts.
//
// This header owns the numeric statuses every engine call returns (and leaves
// in `db_status`), the two text tables of the negative codes (`user_error`
// for -1 .. -50, `system_error` for -900 .. -926) and the option bits of the
// task's option word.  The reporters that print them are in engine/dbcall.h.
#pragma once

// ---- Non-negative statuses -------------------------------------------------
inline constexpr int DBS_OKAY = 0;       // success
inline constexpr int DBS_EOS = 1;        // end of set (no further member)
inline constexpr int DBS_NOTFOUND = 2;   // not found
inline constexpr int DBS_DUPLICATE = 3;  // duplicate key value or user id
inline constexpr int DBS_KEYSEQ = 4;     // key cursor not positioned
inline constexpr int DBS_UNAVAIL = 5;    // lock not granted (unavailable)
inline constexpr int DBS_DELETED = 6;    // the record is deleted
inline constexpr int DBS_LOCKED = 8;     // the record's lock bit is set
inline constexpr int DBS_UNLOCKED = 9;   // the record's lock bit is clear

// ---- User errors (-1 .. -50) -----------------------------------------------
inline constexpr int DBE_DBOPEN = -1;       // database not opened
inline constexpr int DBE_INVSET = -2;       // invalid set
inline constexpr int DBE_INVREC = -3;       // invalid record
inline constexpr int DBE_INVDB = -4;        // invalid database
inline constexpr int DBE_INVFLD = -5;       // invalid field name
inline constexpr int DBE_INVADDR = -6;      // invalid db_address
inline constexpr int DBE_NOCR = -7;         // no current record
inline constexpr int DBE_NOCO = -8;         // set has no current owner
inline constexpr int DBE_NOCM = -9;         // set has no current member
inline constexpr int DBE_KEYREQD = -10;     // key value required
inline constexpr int DBE_BADTYPE = -11;     // invalid lock value
inline constexpr int DBE_HASMEM = -12;      // record is owner of non-empty set(s)
inline constexpr int DBE_ISMEM = -13;       // record is member of set(s)
inline constexpr int DBE_ISOWNED = -14;     // member already owned
inline constexpr int DBE_ISCOMKEY = -15;    // field is a compound key
inline constexpr int DBE_NOTCON = -16;      // record not connected to set
inline constexpr int DBE_NOTKEY = -17;      // field is not a valid key
inline constexpr int DBE_INVOWN = -18;      // record not legal owner of set
inline constexpr int DBE_INVMEM = -19;      // record not legal member of set
inline constexpr int DBE_SETPAGES = -20;    // error in d_setpages
inline constexpr int DBE_INCOMPAT = -21;    // incompatible dictionary file
inline constexpr int DBE_DELSYS = -22;      // illegal attempt to delete system record
inline constexpr int DBE_NOTFREE = -23;     // illegal attempt to lock locked set/record
inline constexpr int DBE_NOTLOCKED = -24;   // attempt to access unlocked set/record
inline constexpr int DBE_TRANSID = -25;     // transaction id not supplied
inline constexpr int DBE_TRACTIVE = -26;    // transaction already active
inline constexpr int DBE_TRNOTACT = -27;    // transaction not active
inline constexpr int DBE_TRLOCKS = -28;     // transaction cannot begin due to locked files
inline constexpr int DBE_TRFREE = -29;      // cannot free locks within a transaction
inline constexpr int DBE_TRCHANGES = -30;   // too many changed database pages
inline constexpr int DBE_NOTRANS = -31;     // cannot update database outside a transaction
inline constexpr int DBE_EXCLUSIVE = -32;   // exclusive access required
inline constexpr int DBE_STATIC = -33;      // write locks not allowed on static files
inline constexpr int DBE_USERID = -34;      // unspecified or duplicate user id
inline constexpr int DBE_NAMELEN = -35;     // database, path or file name too long
inline constexpr int DBE_RENAME = -36;      // invalid file number passed to d_renfile
inline constexpr int DBE_NOTOPTKEY = -37;   // field is not an optional key field
inline constexpr int DBE_BADFIELD = -38;    // field is not defined in current record type
inline constexpr int DBE_COMKEY = -39;      // record/field has/in a compound key
inline constexpr int DBE_INVNUM = -40;      // invalid record or set number
inline constexpr int DBE_TIMESTAMP = -41;   // record/set not timestamped
inline constexpr int DBE_BADUSERID = -42;   // bad DBUSERID (contains non-alphanumeric)
inline constexpr int DBE_NONETBIOS = -43;   // NetBIOS has not been installed on machine
inline constexpr int DBE_BADDBDPATH = -44;  // wrong # of elements in DBDPATH
inline constexpr int DBE_BADDBFPATH = -45;  // wrong # of elements in DBFPATH
inline constexpr int DBE_NOCRTYPE = -46;    // no current record type
inline constexpr int DBE_CTBSORT = -47;     // invalid country table sort string
inline constexpr int DBE_NOTCLOSED = -48;   // database not closed
inline constexpr int DBE_INVPTR = -49;      // invalid pointer
inline constexpr int DBE_INVID = -50;       // invalid internal ID

// ---- System errors (-900 .. -926) ------------------------------------------
inline constexpr int DBE_NOSPACE = -900;    // no more space on file
inline constexpr int DBE_SYSERR = -901;     // system error
inline constexpr int DBE_FAULT = -902;      // page fault
inline constexpr int DBE_NOWORK = -903;     // no working file in dio
inline constexpr int DBE_NOMEMORY = -904;   // unable to allocate sufficient memory
inline constexpr int DBE_NOFILE = -905;     // error opening file
inline constexpr int DBE_TAFACCESS = -906;  // unable to get access to database taf file
inline constexpr int DBE_TAFERR = -907;     // database taf/log file error
inline constexpr int DBE_BADLOCKS = -908;   // inconsistent database locks
inline constexpr int DBE_RECLIMIT = -909;   // file record limit exceeded
inline constexpr int DBE_KEYERR = -910;     // key file inconsistency
inline constexpr int DBE_USERLIMIT = -911;  // maximum concurrent user limit exceeded
inline constexpr int DBE_SEEK = -912;       // error seeking in database file
inline constexpr int DBE_INVFILE = -913;    // invalid file specified
inline constexpr int DBE_READ = -914;       // error reading from a database/overflow file
inline constexpr int DBE_LMSYNC = -915;     // lock manager synchronization error
inline constexpr int DBE_DEBUG = -916;      // debug check interrupt (stored as 0)
inline constexpr int DBE_NETERR = -917;     // network communications error
inline constexpr int DBE_AUTOREC = -918;    // auto-recovery in process
inline constexpr int DBE_WRITE = -919;      // error writing to a database/overflow file
inline constexpr int DBE_NOLOCKMGR = -920;  // no lock manager is installed
inline constexpr int DBE_DUPUSERID = -921;  // DBUSERID is already being used
inline constexpr int DBE_LMBUSY = -922;     // the lock manager is busy
inline constexpr int DBE_DISCARDED = -923;  // attempt to lock discarded memory
inline constexpr int DBE_SEMAPHORE = -924;  // semaphore error
inline constexpr int DBE_TJFERR = -925;     // error in transaction journaling file
inline constexpr int DBE_SHMLM = -926;      // problem in shared memory lock manager

inline constexpr int DBE_READONLY = -939;  // writes disabled (option 0x0800); no text

// Text of a status: the table text for -1 .. -50 and -900 .. -926, "" else.
const char* db_status_text(int status);

// ---- Option bits of a task ---------------------------------------------------
inline constexpr int DBO_DELREUSE = 0x0001;    // new records reuse deleted slots
inline constexpr int DBO_RECOVER = 0x0002;     // recoverable commit (overflow file)
inline constexpr int DBO_TRACE = 0x0004;       // transaction trace flag
inline constexpr int DBO_IGNORECASE = 0x0008;  // case-insensitive collation
inline constexpr int DBO_SYNC = 0x0010;        // fsync files on close and commit
inline constexpr int DBO_CLOSE = 0x0020;       // close a file after each page access
inline constexpr int DBO_JOURNAL = 0x0100;     // transaction journal
inline constexpr int DBO_READONLY = 0x0800;    // writes disabled
inline constexpr int DBO_DEFAULT = DBO_DELREUSE | DBO_RECOVER;
