// The node message schema as the generated code and the runtime's pool see it.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "message.pb.h"

namespace syncnode::kv {
namespace {

// The bytes as a string, for comparing wire forms.
std::string bytes(std::initializer_list<uint8_t> b) {
  return std::string(b.begin(), b.end());
}

// TokenIn declares its field 4 second; the wire form still holds the fields by number.
TEST(MessageSchema, FieldsAreWrittenInNumberOrder) {
  TokenIn in;
  in.set_txhash("t");
  in.set_index(5);
  in.set_tokenhash("h");
  in.mutable_token()->set_hash("k");
  std::string wire;
  ASSERT_TRUE(in.SerializeToString(&wire));
  EXPECT_EQ(wire, bytes({0x0A, 1, 't',           // 1 TxHash
                         0x12, 1, 'h',           // 2 TokenHash
                         0x1A, 3, 0x0A, 1, 'k',  // 3 Token {1 Hash}
                         0x20, 5}));             // 4 Index

  // Default values are left out.
  TokenIn empty;
  empty.set_index(0);
  empty.set_txhash("");
  EXPECT_EQ(empty.SerializeAsString(), "");
}

// A field this schema does not know is kept on decoding and written back unchanged.
TEST(MessageSchema, UnknownFieldsRoundTrip) {
  const std::string wire = bytes({0x0A, 2, 't', 'x',           // 1 TxHash
                                  0x22, 1, 'o',                // 4 Owner
                                  0x2A, 4, 0x0A, 2, 'r', 'w',  // 5 Permissions {1 Type}
                                  0x48, 0x96, 0x01,            // 9, varint 150: unknown
                                  0x52, 1, 'z'});              // 10, bytes: unknown
  DataInfo info;
  ASSERT_TRUE(info.ParseFromString(wire));
  EXPECT_EQ(info.txhash(), "tx");
  EXPECT_EQ(info.owner(), "o");
  ASSERT_EQ(info.permissions_size(), 1);
  EXPECT_EQ(info.permissions(0).type(), "rw");
  EXPECT_EQ(info.SerializeAsString(), wire);

  // Every strict prefix that cuts a field short is refused.
  for (size_t n : {1u, 3u, 6u, 8u, 12u, 14u, 17u, 18u}) {
    DataInfo cut;
    EXPECT_FALSE(cut.ParseFromString(wire.substr(0, n))) << n;
  }
}

// The runtime's pool holds the file as "message.proto" with its thirteen messages, in file order,
// each also found by its bare name.
TEST(MessageSchema, RegisteredByBareNames) {
  // Touch a generated type so the file's registration is linked in.
  DataInfo info;
  (void)info;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("message.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  const char* names[] = {"DataPermission", "DataInfo", "InfoItem",  "TokenInfo", "TokenItem",
                         "FileItem",       "LogItem",  "Token",     "TokenIn",   "TokenOut",
                         "Transaction",    "Envelope", "SignedData"};
  ASSERT_EQ(file->message_type_count(), 13);
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(file->message_type(i)->name(), names[i]);
    const auto* byName = pool->FindMessageTypeByName(names[i]);
    ASSERT_NE(byName, nullptr) << names[i];
    EXPECT_EQ(byName->index(), i);
    EXPECT_EQ(byName->file(), file);
  }
  // The JSON name of a field is the field's own name.
  EXPECT_EQ(pool->FindMessageTypeByName("DataInfo")->FindFieldByNumber(2)->json_name(),
            "InvoiceID");
  // TokenIn's field 4 stands second.
  EXPECT_EQ(pool->FindMessageTypeByName("TokenIn")->field(1)->number(), 4);
}

}  // namespace
}  // namespace syncnode::kv
