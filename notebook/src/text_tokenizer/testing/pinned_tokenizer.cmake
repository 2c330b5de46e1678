# A tokenizer file in the form a model ships, with the words the desktop's
# search tests use, padded with spaces to the size of the shipped one. A
# test build whose tokenizer pins are the placeholders pins them to this
# file, so that the engine's tokenizer accepts it.
#
# Sets ZELVAN_TEST_TOKENIZER (its path), and overrides
# ZELVAN_EMBEDDING_TOKENIZER_SIZE and ZELVAN_EMBEDDING_TOKENIZER_SHA256 in
# the calling scope.
set(test_tokenizer_words budget review meeting notes hello world)
set(test_tokenizer_vocab "\"[PAD]\":0")
foreach(i RANGE 1 99)
  string(APPEND test_tokenizer_vocab ",\"[unused${i}]\":${i}")
endforeach()
string(APPEND test_tokenizer_vocab ",\"[UNK]\":100,\"[CLS]\":101,\"[SEP]\":102,\"[MASK]\":103")
set(test_tokenizer_id 104)
foreach(word IN LISTS test_tokenizer_words)
  string(APPEND test_tokenizer_vocab ",\"${word}\":${test_tokenizer_id}")
  math(EXPR test_tokenizer_id "${test_tokenizer_id} + 1")
endforeach()
set(test_tokenizer_added "")
foreach(special "0;[PAD]" "100;[UNK]" "101;[CLS]" "102;[SEP]" "103;[MASK]")
  list(GET special 0 id)
  list(GET special 1 content)
  if(test_tokenizer_added)
    string(APPEND test_tokenizer_added ",")
  endif()
  string(APPEND test_tokenizer_added "{\"id\":${id},\"content\":\"${content}\",\"single_word\":false,"
         "\"lstrip\":false,\"rstrip\":false,\"normalized\":false,\"special\":true}")
endforeach()
string(CONCAT test_tokenizer_text "{\"version\":\"1.0\",\"truncation\":{\"max_length\":128,\"strategy\":\"LongestFirst\"},"
    "\"padding\":{\"strategy\":\"BatchLongest\",\"pad_id\":0},\"added_tokens\":[${test_tokenizer_added}],"
    "\"normalizer\":{\"type\":\"BertNormalizer\",\"clean_text\":true,\"handle_chinese_chars\":true,"
    "\"strip_accents\":null,\"lowercase\":true},\"pre_tokenizer\":{\"type\":\"BertPreTokenizer\"},"
    "\"post_processor\":{\"type\":\"TemplateProcessing\"},\"decoder\":{\"type\":\"WordPiece\",\"prefix\":\"##\"},"
    "\"model\":{\"type\":\"WordPiece\",\"unk_token\":\"[UNK]\",\"continuing_subword_prefix\":\"##\","
    "\"max_input_chars_per_word\":100,\"vocab\":{${test_tokenizer_vocab}}}}")
string(LENGTH "${test_tokenizer_text}" test_tokenizer_length)
math(EXPR test_tokenizer_padding "466247 - ${test_tokenizer_length}")
string(REPEAT " " ${test_tokenizer_padding} test_tokenizer_spaces)
set(ZELVAN_TEST_TOKENIZER ${CMAKE_BINARY_DIR}/fixtures/search_tokenizer.json)
file(WRITE ${ZELVAN_TEST_TOKENIZER}.new "${test_tokenizer_text}${test_tokenizer_spaces}")
file(COPY_FILE ${ZELVAN_TEST_TOKENIZER}.new ${ZELVAN_TEST_TOKENIZER} ONLY_IF_DIFFERENT)
file(REMOVE ${ZELVAN_TEST_TOKENIZER}.new)
file(SHA256 ${ZELVAN_TEST_TOKENIZER} test_tokenizer_sha256)
set(ZELVAN_EMBEDDING_TOKENIZER_SIZE 466247)
set(ZELVAN_EMBEDDING_TOKENIZER_SHA256 ${test_tokenizer_sha256})
