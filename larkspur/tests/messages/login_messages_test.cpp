// The login and profile messages through the whole codec: bodies as the
// service sends them, the records they give, and the exact text of what the
// client writes.
#include "larkspur/message/login.h"
#include "larkspur/tests/messages/support.h"

#include <vector>

using lk_test::body;
using lk_test::failure_of;
using lk_test::OK;
using lk_test::parse;
using lk_test::serialized;
using lk_test::str;

namespace {

// Adds nothing to LibraryTest beyond a suite name of its own.
class LoginMessagesTest : public lk_test::LibraryTest {};

TEST_F(LoginMessagesTest, TypeIds) {
	EXPECT_EQ(larkspur::message::AuthenticateResponse().type_id, 6);
	EXPECT_EQ(larkspur::message::UserInfoRequest().type_id, 7);
	EXPECT_EQ(larkspur::message::UserinfoResponse().type_id, 8);
	EXPECT_EQ(larkspur::message::ProfileTemplateRequest().type_id, 11);
	EXPECT_EQ(larkspur::message::ProfileCreatedResponse().type_id, 12);
	EXPECT_EQ(larkspur::message::GetProfilesResponse().type_id, 13);
	EXPECT_EQ(larkspur::message::SetProfileResponse().type_id, 15);
}

TEST_F(LoginMessagesTest, AuthenticateResponseReading) {
	// The token is a std::string because one expected value holds a NUL, where a C string would
	// end early. UserId keeps the low 32 bits of any integer, so 4294967298 reads as 2 and -1 as
	// 4294967295. The text "42" and the fraction form 42.0 are not integers and leave it at 0.
	struct Case {
		std::string body;
		std::string token;
		uint32_t user_id;
	};
	// No reply that passes the envelope fails: a member of another type reads
	// as absent.
	const Case cases[] = {
	    {R"({"Result":{"Code":0}})", "", 0},
	    {body(R"("Data":{"Token":"abc","UserId":42})"), "abc", 42},
	    {body(R"("Data":{"UserId":4294967295})"), "", 4294967295u},
	    {body(R"("Data":{"UserId":4294967298})"), "", 2},
	    {body(R"("Data":{"UserId":-1})"), "", 4294967295u},
	    {body(R"("Data":{"Token":"abc"})"), "abc", 0},
	    // Whole, so the hub can refuse a token holding a NUL.
	    {body(R"("Data":{"Token":"a\u0000b"})"), std::string("a\0b", 3), 0},
	    {body(R"("Data":{"Token":5,"UserId":"42"})"), "", 0},
	    {body(R"("Data":{"UserId":42.0})"), "", 0},
	    {body(R"("Data":"Token")"), "", 0},
	    {body(R"("Token":"top","UserId":3)"), "", 0}, // only "Data" is read
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.body);
		larkspur::message::AuthenticateResponse response;
		ASSERT_EQ(parse(response, c.body), "");
		// This must compare the full length: "a\0b" has three characters, and stopping at the NUL
		// would leave only "a".
		EXPECT_EQ(str(response.Token), c.token);
		EXPECT_EQ(response.UserId, c.user_id);
	}
}

// Token and UserId are written beside the envelope, while the reader looks inside "Data". Reading
// this text back would therefore give an empty token and user id 0.
TEST_F(LoginMessagesTest, AuthenticateResponseWritesAtTheTopLevel) {
	larkspur::message::AuthenticateResponse response;
	response.Token = "tok";
	response.UserId = 4294967295u;
	EXPECT_EQ(serialized(response), body(R"("Token":"tok","UserId":4294967295)"));
}

TEST_F(LoginMessagesTest, UserInfoRequestWriting) {
	larkspur::message::UserInfoRequest request;
	// Unset strings are written as empty members, not left out. The reader needs both members to
	// be present.
	EXPECT_EQ(serialized(request), body(R"("Data":{"Login":"","Email":""})"));
	// The quote inside the name checks escaping: it has to appear as \" in the text.
	request.Login = "player\"1";
	request.Email = "p@example.org";
	EXPECT_EQ(serialized(request), body(R"("Data":{"Login":"player\"1","Email":"p@example.org"})"));
}

TEST_F(LoginMessagesTest, UserInfoRequestReading) {
	// Login is stored before Email is checked. With Login "l" and no Email the read fails but "l"
	// stays, so a failed request may be partly filled. A member of the wrong type gives the same
	// failure as a missing one.
	struct Case {
		std::string body;
		const char *failure;
		const char *login; // kept even when the read fails later
	};
	const Case cases[] = {
	    {body(R"("Data":{"Login":"l","Email":"e"})"), "", "l"},
	    {body(""), "user info request missing Data member", ""},
	    {body(R"("Data":[])"), "user info request missing Data member", ""},
	    {body(R"("Data":{"Email":"e"})"), "user info mssing user name", ""},
	    {body(R"("Data":{"Login":1,"Email":"e"})"), "user info mssing user name", ""},
	    {body(R"("Data":{"Login":"l"})"), "user info missing email", "l"},
	    {body(R"("Data":{"Login":"l","Email":null})"), "user info missing email", "l"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.body);
		larkspur::message::UserInfoRequest request;
		EXPECT_EQ(parse(request, c.body), c.failure);
		EXPECT_EQ(str(request.Login), c.login);
	}
}

TEST_F(LoginMessagesTest, UserInfoRequestRoundTrip) {
	larkspur::message::UserInfoRequest written;
	// The envelope fields are set directly here, to show that a negative code and a text survive
	// the trip together with the request's own members.
	written.code = -4;
	written.text = "note";
	written.Login = "login";
	written.Email = "mail";
	larkspur::message::UserInfoRequest read;
	ASSERT_EQ(parse(read, serialized(written)), "");
	EXPECT_EQ(read.code, -4);
	EXPECT_EQ(read.text, written.text);
	EXPECT_EQ(read.Login, written.Login);
	EXPECT_EQ(read.Email, written.Email);
}

TEST_F(LoginMessagesTest, EnvelopeOnlyRepliesIgnoreEveryOtherMember) {
	larkspur::message::UserinfoResponse response;
	// The Data member is there to be ignored: it causes no failure, and it is gone when the
	// message is written again below.
	ASSERT_EQ(parse(response, R"({"Result":{"Code":3,"Message":"taken"},"Data":{"Login":"x"}})"), "");
	EXPECT_EQ(response.result_code(), 3);
	EXPECT_EQ(str(response.result_message()), "taken");
	EXPECT_EQ(serialized(response), R"({"Result":{"Code":3,"Message":"taken"}})");
}

TEST_F(LoginMessagesTest, ProfileTemplateRequestWriting) {
	larkspur::message::ProfileTemplateRequest request;
	request.Name = "hero";
	request.Template = "starting_equipment";
	EXPECT_EQ(serialized(request), body(R"("Data":{"Name":"hero","Template":"starting_equipment"})"));

	// Unlike several replies, this request is written in the form its reader takes, with both
	// members under "Data", so its own text can be read back.
	larkspur::message::ProfileTemplateRequest read;
	ASSERT_EQ(parse(read, serialized(request)), "");
	EXPECT_EQ(read.Name, request.Name);
	EXPECT_EQ(read.Template, request.Template);
}

TEST_F(LoginMessagesTest, ProfileTemplateRequestReadingFailures) {
	// Each row breaks one thing: Data, Name or Template is either missing or of the wrong type,
	// and both faults give the same text.
	struct Case {
		std::string body;
		const char *failure;
	};
	const Case cases[] = {
	    {body(""), "no data member in profile template request"},
	    {body(R"("Data":"x")"), "no data member in profile template request"},
	    {body(R"("Data":{"Template":"t"})"), "no name found in profile template request"},
	    {body(R"("Data":{"Name":{},"Template":"t"})"), "no name found in profile template request"},
	    {body(R"("Data":{"Name":"n"})"), "no template found in profile template request"},
	    {body(R"("Data":{"Name":"n","Template":1})"), "no template found in profile template request"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.body);
		larkspur::message::ProfileTemplateRequest request;
		EXPECT_EQ(parse(request, c.body), c.failure);
	}
}

// GetProfilesResponse and ProfileCreatedResponse read the same list.
template <class M> void check_profile_list_reading() {
	// The ids are checked after failed reads too, so a row states both the error and how far the
	// list got.
	struct Case {
		std::string body;
		const char *failure;
		std::vector<int32_t> ids; // of the profiles listed after the read
	};
	const std::string p1 = R"({"ProfileId":1,"Name":"one","Data":"d1","Attrs":[{"Key":"k","Value":"v"}]})";
	// The id is 2^32 + 2 and is expected back as 2. The profile has no Attrs, which is accepted,
	// while an Attrs that is not an array fails the read.
	const std::string p2 = R"({"ProfileId":4294967298,"Name":"two","Data":"d2"})";
	const Case cases[] = {
	    {R"({"Result":{"Code":0}})", "", {}},
	    {body(R"("Data":{})"), "", {}},
	    {body(R"("Data":{"Profiles":[]})"), "", {}},
	    {body(R"("Data":{"Profiles":[)" + p1 + "," + p2 + "]}"), "", {1, 2}},
	    {body(R"("Profiles":[)" + p1 + "]"), "", {}}, // not under "Data"
	    {body(R"("Data":{"Profiles":)" + p1 + "}"), "", {}},
	    {body(R"("Data":[)" + p1 + "]"), "", {}},
	    // The first bad profile stops the read; the ones before it stay.
	    {body(R"("Data":{"Profiles":[)" + p1 + R"(,{"ProfileId":"2","Name":"n","Data":""},)" + p2 + "]}"),
	     "invalid profile ID found in data",
	     {1}},
	    {body(R"("Data":{"Profiles":[)" + p1 + R"(,{"ProfileId":2,"Name":"n","Data":"","Attrs":{}}]})"),
	     "invalid profile attribute data",
	     {1}},
	    {body(R"("Data":{"Profiles":[3]})"), "invalid profile ID found in data", {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.body);
		// A new response for each row, so profiles kept by a failed read cannot show up in the
		// next one.
		M response;
		EXPECT_EQ(parse(response, c.body), c.failure);
		std::vector<int32_t> ids;
		for (const larkspur::Profile &p : response.Profiles)
			ids.push_back(p.ProfileId);
		EXPECT_EQ(ids, c.ids);
		// Only the row with p1 followed by p2 gives two ids, so the fixed values below belong to
		// those two profiles. The attribute is looked up by key in the attributes map.
		if (ids.size() == 2) {
			EXPECT_EQ(str(response.Profiles[0].Name), "one");
			EXPECT_EQ(str(response.Profiles[0].attributes.at("k")), "v");
			EXPECT_EQ(str(response.Profiles[1].Data), "d2");
		}
	}
}

// The shared function is instantiated once for each reply type. Its trace shows only the body, so
// the test's name tells which type failed.
TEST_F(LoginMessagesTest, GetProfilesResponseReading) {
	check_profile_list_reading<larkspur::message::GetProfilesResponse>();
}

TEST_F(LoginMessagesTest, ProfileCreatedResponseReading) {
	check_profile_list_reading<larkspur::message::ProfileCreatedResponse>();
}

TEST_F(LoginMessagesTest, ProfileListWriting) {
	larkspur::message::GetProfilesResponse listed;
	// One default profile makes the list non-empty, so that the bare envelope below shows the list
	// being left out and not merely having nothing to write.
	listed.Profiles.resize(1);
	EXPECT_EQ(serialized(listed), body("")); // writes nothing

	// Each profile goes out wrapped in its own "Data", at the top level: not
	// the form the reader takes.
	larkspur::message::ProfileCreatedResponse created;
	created.Profiles.resize(2);
	created.Profiles[0].ProfileId = 1;
	created.Profiles[0].Name = "a";
	// The id is signed in memory but written as unsigned 32 bits, hence 4294967295 in the text.
	created.Profiles[1].ProfileId = -1;
	created.Profiles[1].attributes["k"] = "v";
	EXPECT_EQ(serialized(created), body(R"("Profiles":[{"Data":{"ProfileId":1,"Name":"a","Data":"","Attrs":[]}},)"
	                                    R"({"Data":{"ProfileId":4294967295,"Name":"","Data":"",)"
	                                    R"("Attrs":[{"Key":"k","Value":"v"}]}}])"));
}

TEST_F(LoginMessagesTest, SetProfileResponseReading) {
	// The id 8589934595 is 2 * 2^32 + 3 and reads as 3. The last row has no Name: the read fails,
	// but ProfileId was stored before that, so the record is left with id 3 and an empty name. A
	// Profile that is missing, misplaced or not an object leaves the defaults without an error.
	struct Case {
		std::string body;
		const char *failure;
		int32_t id;
		const char *name;
	};
	const Case cases[] = {
	    {R"({"Result":{"Code":0}})", "", 0, ""},
	    {body(R"("Data":{})"), "", 0, ""},
	    {body(R"("Data":{"Profile":{"ProfileId":8589934595,"Name":"main","Data":""}})"), "", 3, "main"},
	    {body(R"("Profile":{"ProfileId":3,"Name":"main","Data":""})"), "", 0, ""},
	    {body(R"("Data":{"Profile":[{"ProfileId":3,"Name":"main","Data":""}]})"), "", 0, ""},
	    {body(R"("Data":{"Profile":{"ProfileId":3,"Data":""}})"), "invalid profile name found in data", 3, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.body);
		larkspur::message::SetProfileResponse response;
		EXPECT_EQ(parse(response, c.body), c.failure);
		EXPECT_EQ(response.Profile.ProfileId, c.id);
		EXPECT_EQ(str(response.Profile.Name), c.name);
	}
	larkspur::message::SetProfileResponse response;
	// The profile is not written, so the text is the envelope alone.
	EXPECT_EQ(serialized(response), body(""));
}

TEST_F(LoginMessagesTest, EnvelopeIsStoredBeforeTheMembersFail) {
	larkspur::message::GetProfilesResponse response;
	// The empty object has no ProfileId, so the read fails inside the list. By then the code and
	// message are already stored, and callers can rely on both even when the parse reports a
	// failure.
	EXPECT_EQ(parse(response, R"({"Result":{"Code":-7,"Message":"m"},"Data":{"Profiles":[{}]}})"),
	          "invalid profile ID found in data");
	EXPECT_EQ(response.result_code(), -7);
	EXPECT_EQ(str(response.result_message()), "m");
}

} // namespace
