#include "sign/records.hpp"

namespace sealdesk::sign {

// The array forms take exactly these many elements; a field added to a record
// changes what the page must send, so it must be a deliberate change.
static_assert(json_io::field_count<SignRequest>() == 17);
static_assert(json_io::field_count<SignatureBox>() == 8 && json_io::min_array_len<SignatureBox>() == 7);
static_assert(json_io::field_count<SessionStartRequest>() == 11);
static_assert(json_io::field_count<SessionSignRequest>() == 12);
static_assert(json_io::field_count<FinalizeBatchRequest>() == 5);
static_assert(json_io::field_count<SignResponse>() == 5);
static_assert(json_io::field_count<SessionStartResponse>() == 7);
static_assert(json_io::field_count<FinalizeBatchResponse>() == 7);
static_assert(json_io::field_count<CertificateInfo>() == 8);
static_assert(json_io::field_count<CertificatesResponse>() == 3);

}  // namespace sealdesk::sign
