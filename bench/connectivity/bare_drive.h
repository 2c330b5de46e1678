// The bare programs of the cloud benchmarks: one libcurl handle on one
// kept connection to the loopback Drive, the test server's authority
// trusted and the Drive host sent to loopback, a bearer token on every
// request that brings no headers of its own; each answer kept whole.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace quadrel::bench_drive {

inline std::size_t keep_answer(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct BareDrive {
  // `ca_pem` must outlive the handle: libcurl reads it in place.
  BareDrive(const std::string& ca_pem, const std::string& token, const std::string& connect_host)
      : ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_NOCOPY} {
    headers = curl_slist_append(nullptr, ("authorization: Bearer " + token).c_str());
    connect_to = curl_slist_append(nullptr, connect_host.c_str());
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_answer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  }
  ~BareDrive() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }
  BareDrive(const BareDrive&) = delete;
  BareDrive& operator=(const BareDrive&) = delete;

  bool get(const std::string& url) {
    prepare(url, headers);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return performed(200);
  }
  // With the request's own headers (`with`, the token among them).
  bool post(const std::string& url, const std::string& body, curl_slist* with) {
    prepare(url, with);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return performed(200);
  }
  bool remove(const std::string& url) {
    prepare(url, headers);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
    return performed(204);
  }
  bool performed(long expected) {
    long status = 0;
    return curl_easy_perform(easy) == CURLE_OK &&
           curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == expected;
  }

  curl_blob ca;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  CURL* easy = nullptr;
  std::string answer;

 private:
  void prepare(const std::string& url, curl_slist* with) {
    answer.clear();
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, with);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  }
};

}  // namespace quadrel::bench_drive
