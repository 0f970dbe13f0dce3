/*
 * Binds the two IDSequences columns, counter name then counter value, to CIDSequencesRecord as its
 * layout.
 */
#include "commonfiles/idsequences.h"

namespace {

using R = CIDSequencesRecord;
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Text, m_SeqName),
    ZV_DB_COLUMN(R, 2, Long, m_ID),
};

}  // namespace

constinit const DBRecordLayout CIDSequencesRecord::kLayout{"CIDSequencesRecord", kColumns,
                                                           sizeof(R)};
