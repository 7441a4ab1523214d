// Everything the connection's own sources see: the connection and the
// parts it owns.
#pragma once

#include "conn/ddl_stmt.h"
#include "conn/index_handover.h"
#include "conn/parse_cache.h"
#include "conn/pragma.h"
#include "conn/schema.h"
#include "conn/table_caches.h"
#include "conn/txn.h"
#include "vazizuvaruv/conn.h"
