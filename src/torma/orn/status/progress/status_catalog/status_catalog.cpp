#include "torma/orn/status/progress/status_catalog/status_catalog.h"

#include <map>

namespace torma::orn::status_catalog {

namespace {

#define TORMA_STATUS_TEXT(name) #name,
const char* const JOB_STATES[] = {TORMA_PROGRESS_JOB_STATES(TORMA_STATUS_TEXT)};
const char* const EVENT_STATES[] = {TORMA_PROGRESS_EVENT_STATES(TORMA_STATUS_TEXT)};
#undef TORMA_STATUS_TEXT

template <std::size_t N>
std::set<std::string, std::less<>> collect(const char* const (&texts)[N]) {
  return std::set<std::string, std::less<>>(std::begin(texts), std::end(texts));
}

using U = UploadEvents;

}  // namespace

// Built on first use; C++ makes the first initialisation safe when two threads race to it.
const std::set<std::string, std::less<>>& ProgressJobStates::_all_states() {
  static const auto states = collect(JOB_STATES);
  return states;
}

bool ProgressJobStates::is_valid(std::optional<std::string_view> state) {
  return state && _all_states().count(*state) != 0;
}

const std::set<std::string, std::less<>>& ProgressEventStates::_all_states() {
  static const auto states = collect(EVENT_STATES);
  return states;
}

bool ProgressEventStates::is_valid(std::optional<std::string_view> state) {
  return state && _all_states().count(*state) != 0;
}

const std::vector<UploadEvents::Value>& UploadEvents::members() {
  static const std::vector<Value> all = {
      TORMA_LOAD_DATASETS,
      TORMA_RECIPE_CREATION,
      TORMA_COLUMN_CULLING,
      TORMA_MATERIALIZATION,
      TORMA_EDA,
      DOWNSAMPLING,
      ETL_CONVERSION,
      TOLM,
      UPLOADING,
      INSPECTING,
      CONVERTING,
      SAMPLING,
      SAVING,
      FAST_EDA_START,
      FAST_EDA_DONE,
      STARTING_EDA,
      EDA_DONE,
      START,
      TARGET_EDA,
      LOADING_DATA,
      SAVING_TARGET,
      EDA2,
      PARTITIONING,
      START_KIVO,
      ORN_DONE,
      PREDICT_UPLOADING,
      PREDICT_INSPECTING,
      PREDICT_CONVERTING,
      PREDICT_SAVING,
      PREDICT_METADATA,
      PREDICT_DONE,
      PREDICT_UPLOAD_FAIL,
      EXTERNAL_PREDICT_UPLOADING,
      EXTERNAL_PREDICT_INSPECTING,
      EXTERNAL_PREDICT_CONVERTING,
      EXTERNAL_PREDICT_SAVING,
      EXTERNAL_PREDICT_DONE,
      CALENDAR_FILE_UPLOAD,
      CALENDAR_FILE_INSPECTING,
      CALENDAR_FILE_CONVERTING,
      CALENDAR_FILE_DONE,
      CALENDAR_FILE_ERROR,
      HOLDOUT_UPLOADING,
      HOLDOUT_INSPECTING,
      HOLDOUT_CONVERTING,
      HOLDOUT_SAVING,
      HOLDOUT_DONE,
      DATASET_FILE_WAITING_FOR_UPLOAD,
      DATASET_FILE_WAITING_FOR_WORKERS,
      DATASET_FILE_UPLOADING,
      DATASET_FILE_INSPECTING,
      DATASET_FILE_CONVERTING,
      DATASET_FILE_INGESTING,
      DATASET_FILE_INGESTING_DONE,
      DATASET_FILE_EDA,
      DATASET_FILE_DONE,
      DATASET_FILE_ERROR,
      UPLOAD_FAIL,
      UPLOAD_CANCELLED,
      ORN_FAILED,
      SEGMENTED_ORN_FAILED,
      CHILD_SEGMENT_ORN_ABORTED,
      CHILD_SEGMENT_ORN_FAILED,
      MULTICATEGORICAL_FORMAT_ERROR,
  };
  return all;
}

std::string_view UploadEvents::name(int event) {
  static const std::map<int, std::string_view> names = {
      {TORMA_LOAD_DATASETS, "TORMA_LOAD_DATASETS"},
      {TORMA_RECIPE_CREATION, "TORMA_RECIPE_CREATION"},
      {TORMA_COLUMN_CULLING, "TORMA_COLUMN_CULLING"},
      {TORMA_MATERIALIZATION, "TORMA_MATERIALIZATION"},
      {TORMA_EDA, "TORMA_EDA"},
      {DOWNSAMPLING, "DOWNSAMPLING"},
      {ETL_CONVERSION, "ETL_CONVERSION"},
      {TOLM, "TOLM"},
      {UPLOADING, "UPLOADING"},
      {INSPECTING, "INSPECTING"},
      {CONVERTING, "CONVERTING"},
      {SAMPLING, "SAMPLING"},
      {SAVING, "SAVING"},
      {FAST_EDA_START, "FAST_EDA_START"},
      {FAST_EDA_DONE, "FAST_EDA_DONE"},
      {STARTING_EDA, "STARTING_EDA"},
      {EDA_DONE, "EDA_DONE"},
      {START, "START"},
      {TARGET_EDA, "TARGET_EDA"},
      {LOADING_DATA, "LOADING_DATA"},
      {SAVING_TARGET, "SAVING_TARGET"},
      {EDA2, "EDA2"},
      {PARTITIONING, "PARTITIONING"},
      {START_KIVO, "START_KIVO"},
      {ORN_DONE, "ORN_DONE"},
      {PREDICT_UPLOADING, "PREDICT_UPLOADING"},
      {PREDICT_INSPECTING, "PREDICT_INSPECTING"},
      {PREDICT_CONVERTING, "PREDICT_CONVERTING"},
      {PREDICT_SAVING, "PREDICT_SAVING"},
      {PREDICT_METADATA, "PREDICT_METADATA"},
      {PREDICT_DONE, "PREDICT_DONE"},
      {PREDICT_UPLOAD_FAIL, "PREDICT_UPLOAD_FAIL"},
      {EXTERNAL_PREDICT_UPLOADING, "EXTERNAL_PREDICT_UPLOADING"},
      {EXTERNAL_PREDICT_INSPECTING, "EXTERNAL_PREDICT_INSPECTING"},
      {EXTERNAL_PREDICT_CONVERTING, "EXTERNAL_PREDICT_CONVERTING"},
      {EXTERNAL_PREDICT_SAVING, "EXTERNAL_PREDICT_SAVING"},
      {EXTERNAL_PREDICT_DONE, "EXTERNAL_PREDICT_DONE"},
      {CALENDAR_FILE_UPLOAD, "CALENDAR_FILE_UPLOAD"},
      {CALENDAR_FILE_INSPECTING, "CALENDAR_FILE_INSPECTING"},
      {CALENDAR_FILE_CONVERTING, "CALENDAR_FILE_CONVERTING"},
      {CALENDAR_FILE_DONE, "CALENDAR_FILE_DONE"},
      {CALENDAR_FILE_ERROR, "CALENDAR_FILE_ERROR"},
      {HOLDOUT_UPLOADING, "HOLDOUT_UPLOADING"},
      {HOLDOUT_INSPECTING, "HOLDOUT_INSPECTING"},
      {HOLDOUT_CONVERTING, "HOLDOUT_CONVERTING"},
      {HOLDOUT_SAVING, "HOLDOUT_SAVING"},
      {HOLDOUT_DONE, "HOLDOUT_DONE"},
      {DATASET_FILE_WAITING_FOR_UPLOAD, "DATASET_FILE_WAITING_FOR_UPLOAD"},
      {DATASET_FILE_WAITING_FOR_WORKERS, "DATASET_FILE_WAITING_FOR_WORKERS"},
      {DATASET_FILE_UPLOADING, "DATASET_FILE_UPLOADING"},
      {DATASET_FILE_INSPECTING, "DATASET_FILE_INSPECTING"},
      {DATASET_FILE_CONVERTING, "DATASET_FILE_CONVERTING"},
      {DATASET_FILE_INGESTING, "DATASET_FILE_INGESTING"},
      {DATASET_FILE_INGESTING_DONE, "DATASET_FILE_INGESTING_DONE"},
      {DATASET_FILE_EDA, "DATASET_FILE_EDA"},
      {DATASET_FILE_DONE, "DATASET_FILE_DONE"},
      {DATASET_FILE_ERROR, "DATASET_FILE_ERROR"},
      {UPLOAD_FAIL, "UPLOAD_FAIL"},
      {UPLOAD_CANCELLED, "UPLOAD_CANCELLED"},
      {ORN_FAILED, "ORN_FAILED"},
      {SEGMENTED_ORN_FAILED, "SEGMENTED_ORN_FAILED"},
      {CHILD_SEGMENT_ORN_ABORTED, "CHILD_SEGMENT_ORN_ABORTED"},
      {CHILD_SEGMENT_ORN_FAILED, "CHILD_SEGMENT_ORN_FAILED"},
      {MULTICATEGORICAL_FORMAT_ERROR, "MULTICATEGORICAL_FORMAT_ERROR"},
  };
  const auto it = names.find(event);
  return it == names.end() ? std::string_view() : it->second;
}

std::vector<UploadEvents::Value> UploadEvents::project_startup_failed_states() {
  return {ORN_FAILED, UPLOAD_FAIL, UPLOAD_CANCELLED, SEGMENTED_ORN_FAILED, CHILD_SEGMENT_ORN_FAILED};
}

const std::vector<UploadEvents::Value> UploadEventOrder::ORDERED_EVENTS = {
    U::DOWNSAMPLING,
    U::UPLOADING,
    U::ETL_CONVERSION,
    U::INSPECTING,
    U::CONVERTING,
    U::SAMPLING,
    U::SAVING,
    U::FAST_EDA_START,
    U::FAST_EDA_DONE,
    U::STARTING_EDA,
    U::EDA_DONE,
    U::START,
    U::SEGMENTED_ORN_FAILED,
    U::ORN_FAILED,
    U::CHILD_SEGMENT_ORN_FAILED,
    U::TORMA_LOAD_DATASETS,
    U::TORMA_RECIPE_CREATION,
    U::TORMA_COLUMN_CULLING,
    U::TORMA_MATERIALIZATION,
    U::TORMA_EDA,
    U::TOLM,
    U::TARGET_EDA,
    U::LOADING_DATA,
    U::SAVING_TARGET,
    U::EDA2,
    U::PARTITIONING,
    U::START_KIVO,
    U::ORN_DONE,
};

std::optional<int> UploadEventOrder::of(int event) {
  // Positions read from a lookup built once from the list.
  static const std::map<int, int> lookup = [] {
    std::map<int, int> out;
    for (std::size_t i = 0; i < ORDERED_EVENTS.size(); ++i) out.emplace(ORDERED_EVENTS[i], static_cast<int>(i));
    return out;
  }();
  const auto it = lookup.find(event);
  return it == lookup.end() ? std::nullopt : std::optional<int>(it->second);
}

const std::vector<std::pair<UploadEvents::Value, std::string_view>> UploadEventMessage::EVENT_MESSAGES = {
    {U::DOWNSAMPLING, "The data is being sampled"},
    {U::UPLOADING, "The data is being uploaded"},
    {U::ETL_CONVERSION, "The data is being converted to CSV"},
    {U::INSPECTING, "The data is being inspected"},
    {U::CONVERTING, "The data is being converted"},
    {U::SAMPLING, "The data is being inspected"},
    {U::SAVING, "The data is being saved"},
    {U::FAST_EDA_START, "The quick column inspection has begun"},
    {U::FAST_EDA_DONE, "The quick column inspection has finished"},
    {U::STARTING_EDA, "The thorough column inspection has begun"},
    {U::EDA_DONE, "The thorough column inspection has finished"},
    {U::START, "Checking target column"},
    {U::TORMA_LOAD_DATASETS, "Loading secondary datasets"},
    {U::TORMA_RECIPE_CREATION, "Engineering new features"},
    {U::TORMA_COLUMN_CULLING, "Selecting new features"},
    {U::TORMA_MATERIALIZATION, "Processing engineered features"},
    {U::TORMA_EDA, "EDA for engineered features"},
    {U::TOLM, "Processing time columns"},
    {U::TARGET_EDA, "Inspecting target column"},
    {U::LOADING_DATA, "Preparing modeling data"},
    {U::SAVING_TARGET, "Saving modeling data"},
    {U::EDA2, "Inspecting column relationships with target"},
    {U::PARTITIONING, "Preparing modeling partitions"},
    {U::START_KIVO, "Beginning model recommendation process"},
    {U::ORN_DONE, "Modeling process has begun"},
    {U::DATASET_FILE_WAITING_FOR_UPLOAD, "Waiting for dataset upload to be finished"},
    {U::DATASET_FILE_WAITING_FOR_WORKERS, "Waiting for dataset ingestion job to be run"},
    {U::DATASET_FILE_INSPECTING, "The dataset is being inspected"},
    {U::DATASET_FILE_UPLOADING, "The dataset is being uploaded"},
    {U::DATASET_FILE_CONVERTING, "The data is being converted"},
    {U::DATASET_FILE_INGESTING_DONE, "The dataset has been ingested"},
    {U::DATASET_FILE_ERROR, "The dataset upload, ingestion, or inspection failed"},
    {U::DATASET_FILE_INGESTING, "The dataset is being ingested"},
    {U::DATASET_FILE_EDA, "The dataset is having its columns inspected"},
    {U::DATASET_FILE_DONE, "The dataset has completed ingestion and inspection"},
    {U::CHILD_SEGMENT_ORN_ABORTED, "The child segment project was aborted"},
};

std::string_view UploadEventMessage::of(int event) {
  for (const auto& [member, text] : EVENT_MESSAGES) {
    if (member == event) return text;
  }
  return "";
}

}  // namespace torma::orn::status_catalog
