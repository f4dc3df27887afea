// The checks of operations on the qib as a whole and on its administrative
// objects: types and role maps of objects, replicas, changes of events, the
// qib's protection, activities, users, checkpoints and baselines, work and
// streams.  Each is decided for the request's caller (outside a request,
// the process): its verified credentials and privilege, never a name it
// claims.
#include "acc/acc_frame.h"
#include "qib/acc.h"
#include "qib/acc_master.h"
#include "qib/acc_msgs.h"
#include "qib/event.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "qib/obj_access.h"
#include "qib/obj_master.h"
#include "qib/type.h"
#include "qib/utl_lock.h"
#include "tbs/status.h"

namespace {

// Decides whether the request's caller may carry out administrative operations, answering
// TBS_STATUS_OK to admit and another status to refuse. The usual path runs from map_check_qibh to
// the caller's credentials, then mastership, then lock objects, then caller classes or the ACL,
// and the first failing step ends the check with its own status. The lock-object list is shared
// state that no call takes as an argument, so each check has to empty, fill and test it without
// another check in between. acc_check_set_rolemap gives its final answer through an out parameter
// as well as the status.
constexpr int WK_THIS_REPLICA = 21;
// Names the well-known object that acc_check_setwork compares its target with to recognise work
// without a target.
constexpr int WK_NO_WORK_TARGET = 60;

// Handed to acc_ok_to_perm_check by the removal checks, which know the meta-type from their own
// purpose and so need no lookup.
constexpr qib_mtype_t MT_ACTIVITY = 28;
constexpr qib_mtype_t MT_CHECKPOINT = 33;

// These codes tell the mastership, lock and class steps which operation is being judged. Zero is a
// real code here, so it cannot double as "no operation".
constexpr qib_op_t OP_MODIFY_QIB = 0;
constexpr qib_op_t OP_PROTECT = 30;
constexpr qib_op_t OP_CHEVENT = 44;
constexpr qib_op_t OP_RMREPLICA = 46;
constexpr qib_op_t OP_MKACTIVITY = 58;
constexpr qib_op_t OP_MKUSER = 61;
constexpr qib_op_t OP_CHACTIVITY = 63;
constexpr qib_op_t OP_SETWORK = 68;
constexpr qib_op_t OP_MODCHECKPOINT = 72;
constexpr qib_op_t OP_RMACTIVITY = 75;
constexpr qib_op_t OP_RMCHECKPOINT = 76;
constexpr qib_op_t OP_MODUSER = 77;
constexpr qib_op_t OP_UNSETWORK = 78;
constexpr qib_op_t OP_SETACTIVITY = 95;
constexpr qib_op_t OP_CHSTREAM = 97;
constexpr qib_op_t OP_CHBL = 100;
constexpr qib_op_t OP_SETACTIVITY_NONE = 112;
constexpr qib_op_t OP_SETSTREAM = 116;
constexpr qib_op_t OP_UNSETSTREAM = 117;
constexpr qib_op_t OP_PROTECTQIB = 120;
constexpr qib_op_t OP_SETROLEMAP = 127;

// The qib owner and the privileged caller.
constexpr int WHO_OWNER_OR_PRIVILEGED = ACC_WHO_QIB_OWNER | ACC_WHO_PRIVILEGED;
// The object's owner, the qib owner and the privileged caller.
constexpr int WHO_OBJ_OWNER_UP = ACC_WHO_OBJ_OWNER | WHO_OWNER_OR_PRIVILEGED;

// The right that acc_check_set_rolemap asks of the object's own ACL.
constexpr std::uint32_t PERM_ACL_WRITE = 0x40000;

// Mastership, then the object's lock objects, then (when given) caller
// classes on it; the frame of most checks here.
tbs_status_t master_locks_classes(qibinfo* qibh, tbs_dbid_t obj, qib_op_t op, int who,
                                  qib_mtype_t class_mtype) {
    credutl_whole_credentials_t c{};
    tbs_status_t st = acc_internal::caller_creds(&c);
    if (st != TBS_STATUS_OK) return st;
    if ((st = acc_check_master(qibh, obj, op, 0)) != TBS_STATUS_OK) return st;
    if ((st = acc_internal::check_locks_of(qibh, op, &c, {{obj, 0}})) != TBS_STATUS_OK) return st;
    // A mask of 0 means that mastership and locks decide alone, as for acc_check_modcheckpoint and
    // acc_check_modbaseline.
    if (who == 0) return TBS_STATUS_OK;
    // A class_mtype of 0 skips the question of whether classes apply and goes straight to who_may.
    if (class_mtype != 0) {
        int applies = 0;
        if ((st = acc_ok_to_perm_check(qibh, obj, class_mtype, &applies)) != TBS_STATUS_OK)
            return st;
        // When the class test does not apply the caller is admitted, since mastership and locks
        // have already passed.
        if (!applies) return TBS_STATUS_OK;
    }
    return acc_internal::who_may(qibh, obj, 0, who, op, &c);
}

// The qib object's lock alone.
tbs_status_t qib_lock_only(qibinfo* qibh) { return acc_check_simple(OP_MODIFY_QIB, qibh); }

// The protectqib forms: privileged only (the refusal is map_is_privileged's),
// then the qib object's mastership where asked and its locks under op.
tbs_status_t protect_privileged(qibinfo* qibh, qib_op_t op, bool master) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // During replay neither privilege, mastership nor locks are tested, but a bad handle still
    // fails above.
    if (map_is_replaying(qibh)) return TBS_STATUS_OK;
    if ((st = map_is_privileged(qibh, 0)) != TBS_STATUS_OK) return st;
    credutl_whole_credentials_t c{};
    if ((st = acc_internal::caller_creds(&c)) != TBS_STATUS_OK) return st;
    if (master) {
        // acc_check_master rejects an object of 0, so the qib object's real id is fetched here,
        // while the lock step below takes 0 for the same object.
        tbs_dbid_t qobj = 0;
        if ((st = map_get_wk_obj(qibh, 1, &qobj)) != TBS_STATUS_OK) return st;
        if ((st = acc_check_master(qibh, qobj, op, 0)) != TBS_STATUS_OK) return st;
    }
    return acc_internal::check_locks_of(qibh, op, &c, {{0, 0}});
}

}  // namespace

// The status says whether the check could be completed and allowed holds the ACL's verdict, so a
// caller has to look at both. Since allowed is cleared first, each failing exit after that leaves
// it at 0 unless the final ACL call sets it.
tbs_status_t acc_check_set_rolemap(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype,
                                   tbs_dbid_t rolemap, int preserve, int* allowed) {
    if (allowed == nullptr) return acc_internal::bad_args("acc_check_set_rolemap", __FILE__, __LINE__);
    *allowed = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // A role map of 0 must stop here, because as a lock source 0 stands for the qib object. The
    // test comes before the replay exit, so it holds during replay too.
    if (rolemap == 0) return acc_internal::bad_args("acc_check_set_rolemap", __FILE__, __LINE__);
    if (map_is_replaying(qibh)) {
        *allowed = 1;
        return TBS_STATUS_OK;
    }
    // A caller that does not know the meta-type passes 0 and has it looked up.
    if (mtype == 0 && (st = map_obj_get_mtype(qibh, obj, &mtype)) != TBS_STATUS_OK) return st;
    if (acc_internal::mastered_mtype(mtype) && preserve == MAP_PRESERVE_IDS_AND_PERMS) {
        // An identities- and permissions-preserving master keeps the
        // object's role map its own.
        tbs_dbid_t master = 0, here = 0;
        if ((st = obj_get_master(qibh, obj, 0, &master)) != TBS_STATUS_OK) return st;
        if ((st = map_get_wk_obj(qibh, WK_THIS_REPLICA, &here)) != TBS_STATUS_OK) return st;
        // Starts as this replica's own mode, which the enclosing test has shown to be
        // MAP_PRESERVE_IDS_AND_PERMS. It is overwritten only when the master is another replica.
        std::int32_t mode = preserve;
        if (master != here &&
            (st = map_replica_get_wndx_preserve(qibh, master, &mode)) != TBS_STATUS_OK)
            return st;
        // If this replica is the master, acc_check_master passes at once. If another replica is,
        // the refusal comes only when that one preserves identities and permissions too; with any
        // other mode there the change goes on to the lock and ACL steps.
        if (mode == MAP_PRESERVE_IDS_AND_PERMS &&
            (st = acc_check_master(qibh, obj, OP_SETROLEMAP, master)) != TBS_STATUS_OK)
            return st;
    }
    // The object's, its current role map's (the default one when it has
    // none) and the new role map's locks.
    tbs_dbid_t current = 0;
    if ((st = obj_get_rolemap(qibh, obj, 1, 0, 1, &current)) != TBS_STATUS_OK) return st;
    acc_empty_lock_objs();
    if ((st = acc_collect_lock_objs(qibh, obj, 0)) != TBS_STATUS_OK ||
        (st = acc_collect_lock_objs(qibh, current, 0)) != TBS_STATUS_OK ||
        (st = acc_collect_lock_objs(qibh, rolemap, 0)) != TBS_STATUS_OK)
        return st;
    credutl_whole_credentials_t c{};
    if ((st = acc_internal::caller_creds(&c)) != TBS_STATUS_OK) return st;
    // Locks are tested under OP_PROTECT, whereas mastership above and the ACL below use
    // OP_SETROLEMAP.
    if ((st = acc_check_locks(qibh, OP_PROTECT, &c)) != TBS_STATUS_OK) return st;
    return acc_check_permission_acl(qibh, OP_SETROLEMAP, obj, mtype, 0, 0, ACC_ACL_SRC_OBJ,
                                    PERM_ACL_WRITE, 0, 0, allowed);
}

tbs_status_t acc_check_rmreplica(qibinfo* qibh, tbs_dbid_t replica) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    credutl_whole_credentials_t c{};
    if (acc_internal::caller_creds(&c) != TBS_STATUS_OK) return TBS_ST_ERROR;
    tbs_status_t r = acc_check_master(qibh, replica, OP_RMREPLICA, 0);
    if (r == TBS_STATUS_OK) r = acc_internal::check_locks_of(qibh, OP_RMREPLICA, &c, {{replica, 0}});
    // The object is 0 because the mask asks only for the qib owner or a privileged caller, not for
    // an owner of the replica.
    if (r == TBS_STATUS_OK) r = acc_internal::who_may(qibh, 0, 0, WHO_OWNER_OR_PRIVILEGED, OP_RMREPLICA, &c);
    return r;
}

tbs_status_t acc_check_chevent(qibinfo* qibh, tbs_dbid_t event) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t obj = 0, elem = 0;
    // An event is judged through the object it is attached to: mastership, locks and the meta-type
    // below are all those of obj, and elem is 0 when no element is involved.
    if ((st = event_get_obj(qibh, event, &obj, &elem)) != TBS_STATUS_OK) return st;
    credutl_whole_credentials_t c{};
    if ((st = acc_internal::caller_creds(&c)) != TBS_STATUS_OK) return st;
    if ((st = acc_check_master(qibh, obj, OP_CHEVENT, 0)) != TBS_STATUS_OK) return st;
    if ((st = acc_internal::check_locks_of(qibh, OP_CHEVENT, &c, {{obj, 0}})) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &m)) != TBS_STATUS_OK) return st;
    int applies = 0;
    if ((st = acc_ok_to_perm_check(qibh, obj, m, &applies)) != TBS_STATUS_OK) return st;
    if (!applies) return TBS_STATUS_OK;
    // The element's owner joins the mask only when there is an element. With elem 0 the mask is
    // the event's user, the object's owner, the qib owner and the privileged caller.
    const int who = ACC_WHO_EVENT_USER | WHO_OBJ_OWNER_UP | (elem != 0 ? ACC_WHO_ELEM_OWNER : 0);
    int remote_owner = 1;
    // who_may does not fit here because it passes no event, and ACC_WHO_EVENT_USER is judged
    // against one.
    return acc_check_permission_full(qibh, obj, elem, event, who, OP_CHEVENT, &c,
                                     &remote_owner);
}

// The qib object's locks come first and the privileged class last, with no replay exit of its own,
// unlike the forms built on protect_privileged.
tbs_status_t acc_check_protectqib(qibinfo* qibh) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    credutl_whole_credentials_t c{};
    if ((st = acc_internal::caller_creds(&c)) != TBS_STATUS_OK) return st;
    if ((st = acc_internal::check_locks_of(qibh, OP_MODIFY_QIB, &c, {{0, 0}})) != TBS_STATUS_OK) return st;
    return acc_internal::who_may(qibh, 0, 0, ACC_WHO_PRIVILEGED, OP_MODIFY_QIB, &c);
}

tbs_status_t acc_check_protectqib_atomic_checkin(qibinfo* qibh) {
    return protect_privileged(qibh, OP_MODIFY_QIB, false);
}

tbs_status_t acc_check_protectqib_srfm(qibinfo* qibh) {
    return protect_privileged(qibh, OP_MODIFY_QIB, false);
}

// Unlike the two forms above, this one also needs mastership of the qib object, and it is judged
// under OP_PROTECTQIB.
tbs_status_t acc_check_protectqib_evil_twin(qibinfo* qibh) {
    return protect_privileged(qibh, OP_PROTECTQIB, true);
}

tbs_status_t acc_check_mkactivity(qibinfo* qibh, tbs_dbid_t activity_type) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    credutl_whole_credentials_t c{};
    if ((st = acc_internal::caller_creds(&c)) != TBS_STATUS_OK) return st;
    // Only a type whose instances take its own mastership needs its
    // master here; one whose instances each have a master of their own is
    // made from any replica.
    bool by_type = false;
    if ((st = acc_internal::type_masters_instances(qibh, activity_type, &by_type)) != TBS_STATUS_OK)
        return st;
    if (by_type && (st = acc_check_master(qibh, activity_type, OP_MKACTIVITY, 0)) != TBS_STATUS_OK)
        return st;
    // The activity does not exist yet, so its type supplies the lock objects, whether or not the
    // type's mastership was tested.
    return acc_internal::check_locks_of(qibh, OP_MKACTIVITY, &c, {{activity_type, 0}});
}

tbs_status_t acc_check_rmactivity(qibinfo* qibh, tbs_dbid_t activity) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    return master_locks_classes(qibh, activity, OP_RMACTIVITY, WHO_OBJ_OWNER_UP, MT_ACTIVITY);
}

tbs_status_t acc_check_modactivity_int(qibinfo* qibh, tbs_dbid_t activity, int full,
                                       int skip_master) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // A change that is not full is decided by the simple check on the qib; the activity itself is
    // not looked at.
    if (!full) return qib_lock_only(qibh);
    credutl_whole_credentials_t c{};
    if ((st = acc_internal::caller_creds(&c)) != TBS_STATUS_OK) return st;
    // skip_master drops only this step, and the activity's locks are still tested.
    if (!skip_master && (st = acc_check_master(qibh, activity, OP_CHACTIVITY, 0)) != TBS_STATUS_OK)
        return st;
    return acc_internal::check_locks_of(qibh, OP_CHACTIVITY, &c, {{activity, 0}});
}

tbs_status_t acc_check_modactivity(qibinfo* qibh, tbs_dbid_t activity) {
    return acc_check_modactivity_int(qibh, activity, 1, 0);
}

// The ids may sit inside larger records: users points at the first id and stride is the distance
// in bytes to the next.
tbs_status_t acc_check_mkuser(qibinfo* qibh, const tbs_dbid_t* users, std::size_t stride,
                              int count) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Comes before the argument test, so a null users with a count of 0 is a valid call.
    if (count <= 0) return qib_lock_only(qibh);
    if (users == nullptr || stride == 0) return acc_internal::bad_args("acc_check_mkuser", __FILE__, __LINE__);
    // With a stride of 16, user(2) reads the id 32 bytes past users.
    const auto user = [&](int i) {
        return *reinterpret_cast<const tbs_dbid_t*>(reinterpret_cast<const char*>(users) +
                                                    stride * static_cast<std::size_t>(i));
    };
    credutl_whole_credentials_t c{};
    if ((st = acc_internal::caller_creds(&c)) != TBS_STATUS_OK) return st;
    // Each user has to be mastered here, and the first that is not ends the check before any lock
    // object is collected.
    for (int i = 0; i < count; ++i)
        if ((st = acc_check_master(qibh, user(i), OP_MKUSER, 0)) != TBS_STATUS_OK) return st;
    acc_empty_lock_objs();
    // The qib object's locks join those of the users in one list, so a single test covers them
    // all.
    if ((st = acc_collect_lock_objs(qibh, 0, 0)) != TBS_STATUS_OK) return st;
    for (int i = 0; i < count; ++i)
        if ((st = acc_collect_lock_objs(qibh, user(i), 0)) != TBS_STATUS_OK) return st;
    return acc_check_locks(qibh, OP_MKUSER, &c);
}

// A second of 0 means there is no second user. check_master governs the first user only; a second
// one that is given has its mastership tested regardless.
tbs_status_t acc_check_moduser(qibinfo* qibh, tbs_dbid_t user, tbs_dbid_t second,
                               int check_master) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // A predefined user is refused before credentials, mastership or locks are considered.
    if ((st = acc_check_predefined(qibh, user, OP_MODUSER)) != TBS_STATUS_OK) return st;
    credutl_whole_credentials_t c{};
    if ((st = acc_internal::caller_creds(&c)) != TBS_STATUS_OK) return st;
    if (check_master && (st = acc_check_master(qibh, user, OP_MODUSER, 0)) != TBS_STATUS_OK)
        return st;
    if (second != 0 && (st = acc_check_master(qibh, second, OP_MODUSER, 0)) != TBS_STATUS_OK)
        return st;
    acc_empty_lock_objs();
    if ((st = acc_collect_lock_objs(qibh, user, 0)) != TBS_STATUS_OK) return st;
    if (second != 0 && (st = acc_collect_lock_objs(qibh, second, 0)) != TBS_STATUS_OK) return st;
    if ((st = acc_check_locks(qibh, OP_MODUSER, &c)) != TBS_STATUS_OK) return st;
    // Only the first user is judged for ownership; the second counts for mastership and locks
    // alone.
    return acc_internal::who_may(qibh, user, 0, WHO_OBJ_OWNER_UP, OP_MODUSER, &c);
}

// Admits every caller, and takes no handle because nothing is looked up.
tbs_status_t acc_check_mkcheckpoint() { return TBS_STATUS_OK; }

tbs_status_t acc_check_rmcheckpoint(qibinfo* qibh, tbs_dbid_t checkpoint) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    return master_locks_classes(qibh, checkpoint, OP_RMCHECKPOINT, WHO_OBJ_OWNER_UP,
                                MT_CHECKPOINT);
}

// Needs mastership and locks but no caller class, whereas acc_check_rmcheckpoint also asks for an
// owner or a privileged caller.
tbs_status_t acc_check_modcheckpoint(qibinfo* qibh, tbs_dbid_t checkpoint) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    return master_locks_classes(qibh, checkpoint, OP_MODCHECKPOINT, 0, 0);
}

tbs_status_t acc_check_modbaseline(qibinfo* qibh, tbs_dbid_t baseline) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    return master_locks_classes(qibh, baseline, OP_CHBL, 0, 0);
}

tbs_status_t acc_check_setwork(qib_op_t op, qibinfo* qibh, tbs_dbid_t target,
                               const tbs_dbid_t* objs, int count) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (op != OP_SETWORK && op != OP_UNSETWORK) return acc_internal::bad_args("acc_check_setwork", __FILE__, __LINE__);
    if (count > 0 && objs == nullptr) return acc_internal::bad_args("acc_check_setwork", __FILE__, __LINE__);
    tbs_dbid_t no_target = 0;
    if ((st = map_get_wk_obj(qibh, WK_NO_WORK_TARGET, &no_target)) != TBS_STATUS_OK) return st;
    // Without a real target the objects are not examined, and the simple check on the qib decides.
    if (target == no_target) return qib_lock_only(qibh);
    credutl_whole_credentials_t c{};
    if ((st = acc_internal::caller_creds(&c)) != TBS_STATUS_OK) return st;
    acc_empty_lock_objs();
    if ((st = acc_collect_lock_objs(qibh, target, 0)) != TBS_STATUS_OK) return st;
    // An early return can leave the list partly filled, which does no harm as long as each check
    // empties it before collecting.
    for (int i = 0; i < count; ++i) {
        if ((st = acc_check_master(qibh, objs[i], op, 0)) != TBS_STATUS_OK) return st;
        // Setting work counts the locks of the target and of each object, while unsetting counts
        // the target's alone. With three objects that is four sources against one.
        if (op == OP_SETWORK && (st = acc_collect_lock_objs(qibh, objs[i], 0)) != TBS_STATUS_OK)
            return st;
    }
    return acc_check_locks(qibh, op, &c);
}

tbs_status_t acc_check_setstream(qib_op_t op, qibinfo* qibh) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // The code is only validated; the check that follows runs under OP_MODIFY_QIB for both
    // operations.
    if (op != OP_SETSTREAM && op != OP_UNSETSTREAM)
        return acc_internal::bad_args("acc_check_setstream", __FILE__, __LINE__);
    return qib_lock_only(qibh);
}

tbs_status_t acc_check_setactivity(qib_op_t op, qibinfo* qibh, tbs_dbid_t activity) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (op != OP_SETACTIVITY && op != OP_SETACTIVITY_NONE)
        return acc_internal::bad_args("acc_check_setactivity", __FILE__, __LINE__);
    // The activity must not be 0 even for OP_SETACTIVITY_NONE, because acc_check_master rejects an
    // object of 0.
    return master_locks_classes(qibh, activity, op, 0, 0);
}

tbs_status_t acc_check_chstream_int(qibinfo* qibh, tbs_dbid_t stream, int full) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (!full) return qib_lock_only(qibh);
    credutl_whole_credentials_t c{};
    if ((st = acc_internal::caller_creds(&c)) != TBS_STATUS_OK) return st;
    // Only the stream's locks decide: unlike acc_check_modactivity_int, there is no mastership
    // step.
    return acc_internal::check_locks_of(qibh, OP_CHSTREAM, &c, {{stream, 0}});
}

tbs_status_t acc_check_chstream(qibinfo* qibh, tbs_dbid_t stream) {
    return acc_check_chstream_int(qibh, stream, 1);
}
