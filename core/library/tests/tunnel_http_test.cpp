/*
 * Checks the GET and POST request base classes without any network. Two small subclasses fill the
 * inherited path and callback members, and one test reads back the defaults, then plays the
 * transport's part itself by setting a state and invoking the callback.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ITunnelHttp.h"

namespace {

using namespace vesk::vesklib;

// A concrete request is its own callback, as every control-plane request is.
class ProbeGet final : public HttpGetRequest, public IHttpRequestCallback {
 public:
  explicit ProbeGet(std::string path) {
    path_ = std::move(path);
    // A raw pointer is enough here: request and callback are one object, so neither can outlive
    // the other.
    callback_ = this;
  }
  void onCompletion(IHttpRequest&, const uint8_t*, size_t length) override { completed = length; }
  void onFailure(IHttpRequest& request) override { failed_state = request.state(); }
  size_t completed = 0;
  // -1 means that no failure was reported. onFailure takes the state from the request, so setState
  // has to run before the callback, as the test does with HTTP_REQUEST_ABORTED.
  int32_t failed_state = -1;
};

class ProbePost final : public HttpPostRequest, public IHttpRequestCallback {
 public:
  explicit ProbePost(std::vector<uint8_t> body) : body_(std::move(body)) { callback_ = this; }
  size_t bodySize() const override { return body_.size(); }
  const uint8_t* body() const override { return body_.data(); }
  void onCompletion(IHttpRequest&, const uint8_t*, size_t) override {}
  void onFailure(IHttpRequest&) override {}

 private:
  std::vector<uint8_t> body_;
};

TEST(TunnelHttp, RequestBaseClasses) {
  auto get = std::make_shared<ProbeGet>("/api?x=1");
  EXPECT_EQ(get->method(), HTTP_METHOD_GET);
  EXPECT_EQ(get->state(), HTTP_REQUEST_CREATED);
  EXPECT_EQ(get->body(), nullptr);
  EXPECT_EQ(get->bodySize(), 0u);
  EXPECT_TRUE(get->contentType().empty());
  EXPECT_EQ(get->serverAddress(), 0u);
  EXPECT_EQ(get->path(), "/api?x=1");
  EXPECT_EQ(get->callback(), get.get());
  get->setState(HTTP_REQUEST_ABORTED);
  get->callback()->onFailure(*get);
  EXPECT_EQ(get->failed_state, HTTP_REQUEST_ABORTED);

  ProbePost post({1, 2, 3});
  EXPECT_EQ(post.method(), HTTP_METHOD_POST);
  EXPECT_EQ(post.contentType(), "application/binary");
  EXPECT_EQ(post.bodySize(), 3u);
}

}  // namespace
