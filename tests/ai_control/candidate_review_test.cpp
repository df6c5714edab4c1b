// The candidate review call against a scripted in-process transport.
#include "ai_control/candidate_review.hpp"

#include <gtest/gtest.h>

#include "ai/secrets.hpp"
#include "support/fake_transport.hpp"

namespace {

using kit::json::Ordered;

// Each test starts from an enabled provider whose key is already in the in-memory secret store and
// from a complete review input; tests change only the fields they exercise.
class CandidateReviewCall : public ::testing::Test {
protected:
    void SetUp() override {
        provider.id = "ai_review";
        provider.kind = config::AiProviderKind::OpenAi;
        provider.model = "gpt-review";
        provider.enabled = true;
        // The key is stored under the same id as provider.id; an ASSERT inside SetUp stops the
        // test before its body if storing fails.
        ASSERT_TRUE(secrets.set(ai::kProviderSecretService, "ai_review", "sk-review").has_value());
        in.alias = "candidate_1";
        in.review_intent = "Whole flat";
        in.text = "Flat, 2 rooms";
    }
    std::expected<ai::AiCandidateReviewResult, std::string> review() {
        return ai_control::review_candidate(access, provider, in);
    }

    platform::MemorySecretStore secrets;
    fake_transport::ScriptedTransport transport;
    // Members are initialised in declaration order, so secrets and transport are declared above
    // access, which is built from them.
    ai::ProviderAccess access{secrets, transport, ai::Endpoints{}};
    config::AiProviderConfig provider;
    ai::CandidateReviewPromptInput in;
};

TEST_F(CandidateReviewCall, OneRequestWithTheReviewPromptsAndItsAnswerRead) {
    const std::string content =
        R"({"id":"candidate_1","decision":"maybe","score":61,"confidence":"low","reason":"Small",)"
        R"("matchedFacts":[],"missingInfo":[],"riskFlags":["agency"]})";
    // The scripted reply has the chat completion shape: the review JSON arrives as a string at
    // choices[0].message.content and has to be parsed a second time.
    transport.answer(200, kit::json::dump(Ordered{{"choices", {{{"message", {{"content", content}}}}}}}));
    auto r = review();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->decision, "maybe");
    EXPECT_EQ(r->score, 61);
    EXPECT_EQ(r->risk_flags, std::vector<std::string>{"agency"});

    // Exactly one recorded request shows that a successful review sends nothing else.
    const auto seen = transport.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].url, "https://api.openai.com/v1/chat/completions");
    const Ordered body = Ordered::parse(seen[0].body);
    // The body carries a 1200-token cap, the fixed system prompt first, the user prompt built from
    // the same input second, and asks for a JSON object reply.
    EXPECT_EQ(body["max_tokens"], 1200);
    EXPECT_EQ(body["messages"][0]["content"], std::string(ai::kCandidateReviewSystemPrompt));
    EXPECT_EQ(body["messages"][1]["content"], *ai::candidate_review_user_prompt(in));
    EXPECT_EQ(body["response_format"]["type"], "json_object");
}

TEST_F(CandidateReviewCall, FailuresPassThroughUnchanged) {
    // A blank input never reaches the provider.
    in.text = " ";
    // A single space counts as blank, so the text is trimmed before the emptiness check, and the
    // error comes back before any request is made.
    EXPECT_EQ(review().error(), "Candidate text is required.");
    EXPECT_TRUE(transport.requests().empty());

    in.text = "Flat";
    // The provider's error.message is appended to the HTTP status in the returned text.
    transport.answer(503, R"({"error":{"message":"overloaded"}})");
    EXPECT_EQ(review().error(), "Provider returned HTTP 503: overloaded");
    // The answer is not retried or repaired.
    transport.answer(200, kit::json::dump(Ordered{{"choices", {{{"message", {{"content", "{\"id\":\"candidate_1\"}"}}}}}}}));
    EXPECT_EQ(review().error(), "Candidate review shape is invalid: missing field `decision`");
    // Two requests in all: the 503 one and the malformed answer; the blank input sent none.
    EXPECT_EQ(transport.requests().size(), 2u);
}

}  // namespace
