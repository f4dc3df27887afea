// The library's message tables share one catalog, "qib_lib": each must have
// a message set of its own, or a catalog file would show one module's texts
// for another's numbers.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "act/act_internal.h"
#include "elem/elem_internal.h"
#include "ob/ob_internal.h"
#include "obj/obj_internal.h"
#include "qib/attype.h"
#include "qib/eltype.h"
#include "qib/lbtype.h"
#include "qib/map_msgs.h"
#include "qib/qibsvr_msgs.h"
#include "qib/utl_msgs.h"
#include "qib/val.h"
#include "qib/brtype.h"
#include "qib/hlink.h"
#include "qib/ver.h"
#include "qib/acc_msgs.h"
#include "oplog/oplog_internal.h"
#include "replica/replica_internal.h"
#include "qib/nsdir.h"
#include "rolemap/rolemap_internal.h"
#include "type/type_internal.h"

namespace {

// Walks a hand-written list of message tables once, checking each one's catalog name and recording
// its set number in a map, so that a number met a second time fails and names both subsystems.
TEST(MessageSets, EveryTableOfTheCatalogHasASetOfItsOwn) {
    // A table is checked only if it is listed here, so a new module's table must be added by hand.
    // Listing one twice fails too, as its set number is then already taken.
    const imsg_msg_table* const tables[] = {
        &_act_qib_msg_table,    &_attype_qib_msg_table, &_elem_qib_msg_table,
        &_eltype_qib_msg_table, &_lbtype_qib_msg_table, &_map_qib_msg_table,
        &_qib_qib_msg_table,    &_ob_qib_msg_table,     &_obj_qib_msg_table,
        &_qibsvr_qib_msg_table, &_rolemap_qib_msg_table, &_type_qib_msg_table,
        &_utl_qib_msg_table,    &_val_qib_msg_table,    &_ver_qib_msg_table,
        &_hlink_qib_msg_table,  &_brtype_qib_msg_table, &_acc_qib_msg_table,
        &_replica_qib_msg_table, &_oplog_qib_msg_table, &_nsdir_qib_msg_table,
    };
    std::map<int, std::string> by_set;
    for (const imsg_msg_table* t : tables) {
        EXPECT_STREQ(t->cat_name, "qib_lib") << t->subsys_name;
        // emplace never overwrites: if two tables both had set 5, the second would get fresh ==
        // false and at would point to the first one's name.
        const auto [at, fresh] = by_set.emplace(t->set_num, t->subsys_name);
        EXPECT_TRUE(fresh) << "set " << t->set_num << " of " << t->subsys_name << " is "
                           << at->second << "'s";
    }
}

}  // namespace
