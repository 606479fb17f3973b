#include "modules/http-server/handler/stage_span_tracker.hpp"

namespace tarvex::http_server {

namespace obs = observability;

std::vector<obs::Attribute> take_request_attributes(http::HttpContext& context) {
    std::vector<obs::Attribute> out;
    auto* attributes = context.extensions.get<http::RequestAttributes>();
    if (attributes == nullptr || attributes->empty()) {
        return out;
    }
    out.reserve(attributes->size());
    for (auto& [name, value] : *attributes) {
        obs::AttributeValue converted = std::visit(
            [](auto&& v) -> obs::AttributeValue { return obs::AttributeValue(std::move(v)); },
            std::move(value));
        out.push_back({name, std::move(converted)});
    }
    attributes->clear();
    return out;
}

std::pair<std::string, std::string> StageSpanTrackerBase::identity(std::string_view stage_name,
                                                                   bool inverse) const {
    std::string key;
    key.reserve(parent_key_.size() + label_.size() + stage_name.size() + 10);
    key.append(parent_key_).append(":").append(label_).append(":").append(stage_name);
    std::string name;
    name.reserve(core::kStageSpanPrefix.size() + stage_name.size() + 8);
    name.append(core::kStageSpanPrefix).append(stage_name);
    if (inverse) {
        key.append(":inverse");
        name.append(".inverse");
    }
    return {std::move(key), std::move(name)};
}

void StageSpanTrackerBase::begin(std::string_view stage_name, bool inverse) {
    auto [key, name] = identity(stage_name, inverse);
    open_.emplace(key, name);
    obs::SpanStartEvent start;
    start.key = std::move(key);
    start.name = std::move(name);
    start.parent = obs::LocalParent{parent_key_};
    start.attributes.push_back({core::kStageAttributeName, std::string(stage_name)});
    start.control_plane = control_plane_;
    if (!obs::emit_event(emitter_, std::move(start))) {
        // Dropped by the sampler: its end is left out too, so no exporter sees an end alone.
        auto id = identity(stage_name, inverse);
        open_.erase(id);
        dropped_.insert(std::move(id));
    }
}

void StageSpanTrackerBase::end(std::string_view stage_name, bool inverse,
                               const core::PipelineError* error, http::HttpContext& context) {
    auto id = identity(stage_name, inverse);
    if (dropped_.erase(id) > 0) {
        take_request_attributes(context);  // the attributes belonged to this step
        return;
    }
    open_.erase(id);
    obs::SpanEndEvent end;
    end.key = std::move(id.first);
    end.name = std::move(id.second);
    if (error != nullptr) {
        end.status = error->to_string();
    }
    end.attributes = take_request_attributes(context);
    end.control_plane = control_plane_;
    obs::emit_event(emitter_, std::move(end));
}

void StageSpanTrackerBase::end_open_spans(const std::vector<obs::Attribute>& attributes,
                                          std::string_view error) {
    for (const auto& [key, name] : open_) {
        obs::SpanEndEvent end;
        end.key = key;
        end.name = name;
        end.status = std::string(error);
        end.attributes = attributes;
        end.control_plane = control_plane_;
        obs::emit_event(emitter_, std::move(end));
    }
    open_.clear();
}

void StageSpanTrackerBase::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    end_open_spans({}, incomplete_pipeline_text);
}

}  // namespace tarvex::http_server
