// A module's graph without the Session around it: the same ggml operations
// for the same inputs, allocated once on the CPU backend and computed
// directly; or only its matrix products, over the very operands the whole
// graph uses, as the floor a network's graph is measured against.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/module.h"
#include "runtime/ggml/session.h"
#include "runtime/ggml/tensor_container.h"

namespace bench {

class BareGraph {
 public:
  // `session` is initialised on `module`; the inputs' data must outlive the
  // graph and is copied in by every run.
  BareGraph(ggml_runtime::BackendSet& backends, ggml_runtime::Module& module, ggml_runtime::Session& session,
            std::vector<ggml_runtime::Session::Input> inputs, bool products_only)
      : inputs_(std::move(inputs)) {
    using namespace ggml_runtime;
    TensorContainer::Options options;
    options.alloc_named = true;
    container_ = std::make_unique<TensorContainer>(backends.buffer_types(), options);
    TensorBag bag;
    for (const Session::Input& i : inputs_) {
      const std::vector<int64_t>& s = i.shape;
      switch (s.size()) {
        case 1: bag.push_back(container_->create_tensor_1d(i.name, i.dtype, s[0])); break;
        case 2: bag.push_back(container_->create_tensor_2d(i.name, i.dtype, s[0], s[1])); break;
        case 3: bag.push_back(container_->create_tensor_3d(i.name, i.dtype, s[0], s[1], s[2])); break;
        case 4: bag.push_back(container_->create_tensor_4d(i.name, i.dtype, s[0], s[1], s[2], s[3])); break;
        default: throw std::invalid_argument("bare graph input " + i.name + " needs 1 to 4 extents");
      }
    }
    const TensorBag outputs = module.forward(session, bag, *container_);
    container_->allocate();
    ctx_ = ggml_init({ggml_graph_overhead_custom(Session::kSchedGraphSize, false) * 2 + (64u << 20), nullptr, true});
    graph_ = ggml_new_graph_custom(ctx_, Session::kSchedGraphSize, false);
    for (std::size_t i = 0; i < outputs.size(); ++i) ggml_build_forward_expand(graph_, outputs.at(i).tensor);
    for (std::size_t i = 0; i < bag.size(); ++i) bound_.push_back(bag.at(i).tensor);
    cpu_ = backends.backends().back();
    galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_));
    ggml_gallocr_alloc_graph(galloc_, graph_);
    auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(
        ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu_)), "ggml_backend_set_n_threads"));
    set_threads(cpu_, backends.options().n_threads);
    // One run first: it leaves realistic values in every operand and touches
    // every buffer, so that no measured run pays for first-touch page faults.
    run();
    if (products_only) keep_products();
  }

  ~BareGraph() {
    if (galloc_ != nullptr) ggml_gallocr_free(galloc_);
    if (ctx_ != nullptr) ggml_free(ctx_);
    if (leaves_ != nullptr) ggml_free(leaves_);
  }
  BareGraph(const BareGraph&) = delete;
  BareGraph& operator=(const BareGraph&) = delete;

  void run() {
    for (std::size_t i = 0; i < bound_.size(); ++i) {
      ggml_backend_tensor_set(bound_[i], inputs_[i].data, 0, ggml_nbytes(bound_[i]));
    }
    ggml_backend_graph_compute(cpu_, graph_);
    benchmark::DoNotOptimize(ggml_graph_node(graph_, -1)->data);
  }

 private:

  // Replaces the graph by its matrix products, each over leaves that alias
  // its operands and written where the whole graph writes it (the values
  // of the operands do not change the cost).
  void keep_products() {
    std::size_t products_in_graph = 0;
    for (int i = 0; i < ggml_graph_n_nodes(graph_); ++i) {
      products_in_graph += ggml_graph_node(graph_, i)->op == GGML_OP_MUL_MAT ? 1 : 0;
    }
    // Each product and the two leaves aliasing its operands.
    leaves_ = ggml_init({ggml_tensor_overhead() * 3 * (products_in_graph + 1), nullptr, true});
    ggml_cgraph* products = ggml_new_graph_custom(ctx_, ggml_runtime::Session::kSchedGraphSize, false);
    auto alias = [&](const ggml_tensor* src) {
      ggml_tensor* t = ggml_new_tensor(leaves_, src->type, GGML_MAX_DIMS, src->ne);
      std::copy(std::begin(src->nb), std::end(src->nb), std::begin(t->nb));
      ggml_backend_tensor_alloc(src->buffer, t, src->data);
      return t;
    };
    for (int i = 0; i < ggml_graph_n_nodes(graph_); ++i) {
      const ggml_tensor* node = ggml_graph_node(graph_, i);
      if (node->op != GGML_OP_MUL_MAT) continue;
      ggml_tensor* product = ggml_mul_mat(leaves_, alias(node->src[0]), alias(node->src[1]));
      ggml_backend_tensor_alloc(node->buffer, product, node->data);
      ggml_build_forward_expand(products, product);
    }
    graph_ = products;
    bound_.clear();
  }

  std::vector<ggml_runtime::Session::Input> inputs_;
  std::unique_ptr<ggml_runtime::TensorContainer> container_;
  std::vector<ggml_tensor*> bound_;
  ggml_context* ctx_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_backend_t cpu_ = nullptr;
  ggml_gallocr_t galloc_ = nullptr;
  ggml_context* leaves_ = nullptr;
};

}  // namespace bench
