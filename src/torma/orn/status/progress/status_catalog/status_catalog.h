#pragma once
// The progress and status vocabulary the jobs share with the platform they report into:
// notification types and job states of progress tracking, event states, synchronisation
// events, the events of raw data, the IDE, prediction assembly and data-engine queries, and the
// upload milestones of a modelling project with their order and user-facing texts.
//
// Every class is a holder of named constants, never instantiated. Texts are compared exactly:
// no case folding, no trimming.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace torma::orn::status_catalog {

// Main notification types of progress tracking for the user interface.
struct ProgressTypes {
  static constexpr std::string_view UNKNOWN = "unknown";  // the interface does not consume it
  static constexpr std::string_view EVENT = "event";
  static constexpr std::string_view ENTITY_EVENT = "entityEvent";
  static constexpr std::string_view STATE_UPDATE = "stateUpdate";
  static constexpr std::string_view PROGRESS = "progress";
};

// The states of a job as the user interface is told them; each text is the member's name.
#define TORMA_PROGRESS_JOB_STATES(X) \
  X(QUEUED) X(PENDING) X(STARTING) X(BUILT) X(INPROGRESS) X(SUCCESS) X(ERROR) X(CANCELLED)

// Event states; each text is the member's name.
#define TORMA_PROGRESS_EVENT_STATES(X) \
  X(GRIDSEARCH) \
  X(SETTINGS) \
  X(SYNC) \
  X(LOGMSG) \
  X(EDAUPDATE) \
  X(FEATUREUPDATE) \
  X(STATUS) \
  X(KIVO_COMPLETE) \
  X(UPLOAD) \
  X(MODEL_REFRESH) \
  X(DUALLIFT) \
  X(RAWDATA) \
  X(FEATURE_FIT) \
  X(FEATURE_EFFECTS) \
  X(PARTITIONING) \
  X(IDE) \
  X(PREDASBL) \
  X(USERSETTINGS) \
  X(FASTEDAUPDATE) \
  X(DELETED) \
  X(VARIMP) \
  X(REASONCODES) \
  X(REFORMAT) \
  X(FEATURE_VALIDATION_FAILURE) \
  X(UI_NOTIFICATION) \
  X(TOLM) \
  X(SYNC_CLIENT_VERSION) \
  X(FEATURE_OVER_TIME_PLOT_COMPLETE) \
  X(MULTISERIES_ID_COLUMNS_DETECTED) \
  X(DATETIME_PARTITIONING_COMPLETE) \
  X(FEATURE_OVER_TIME_ALL_PLOTS_COMPLETE) \
  X(RECOMMENDED_MODEL_UPDATE) \
  X(RECOVERABLE_ERROR) \
  X(ACCURACY_OVER_TIME_PER_SERIES_PLOTS_COMPLETE) \
  X(ACCURACY_PER_SERIES_COMPLETE) \
  X(FEATURELIST_DELETE) \
  X(CALENDAR_FILE) \
  X(FEATURELIST_UPDATE) \
  X(CROSS_SERIES_GROUP_BY_COLUMNS_DETECTED) \
  X(IMAGE_EDA_THUMBNAILS_COLUMN_COMPLETE) \
  X(IMAGE_EDA_THUMBNAILS_STAGE_COMPLETE) \
  X(DOCUMENT_EDA_THUMBNAILS_COLUMN_COMPLETE) \
  X(DOCUMENT_EDA_THUMBNAILS_STAGE_COMPLETE) \
  X(IMAGE_EDA_DUPLICATES_COLUMN_COMPLETE) \
  X(IMAGE_EDA_DUPLICATES_STAGE_COMPLETE) \
  X(BATCH_VAR_TYPE_TRANSFORM_COMPLETE) \
  X(TORMA_EDA_UPDATE) \
  X(SHAP_IMPACT) \
  X(USAGE_REPORT_COMPLETE) \
  X(BIG_QUERY_AUTHENTICATION) \
  X(GITHUB_AUTHENTICATION) \
  X(GITLAB_AUTHENTICATION) \
  X(SNOWFLAKE_AUTHENTICATION) \
  X(ADLS_AUTHENTICATION) \
  X(REPOSITORY_CONNECTION_TEST_COMPLETE) \
  X(CHANGE_REQUEST_APPROVED) \
  X(CHANGE_REQUEST_CANCELLED) \
  X(CHANGE_REQUEST_CHANGE_UPDATED) \
  X(CHANGE_REQUEST_CHANGES_REQUESTED) \
  X(CHANGE_REQUEST_OPENED) \
  X(CHANGE_REQUEST_RESOLVED) \
  X(USER_NOTIFICATION_CREATED) \
  X(EMAIL_VERIFICATION_CODE_SENT) \
  X(RETRAINING_POLICY_RUN_STATUS_UPDATE) \
  X(SEGMENTATION_TASKS_COMPLETE) \
  X(COMBINED_MODEL_CREATED) \
  X(COMBINED_MODEL_UPDATED) \
  X(COMBINED_MODEL_COMPLETED) \
  X(SEGMENT_UPLOAD_STARTED) \
  X(SEGMENT_UPLOAD_FAILED) \
  X(SEGMENT_ORN_STARTED) \
  X(SEGMENT_KIVO_STARTED) \
  X(SEGMENT_KIVO_COMPLETED) \
  X(SEGMENT_START_FAILED) \
  X(SEGMENT_START_ABORTED) \
  X(CLUSTER_INSIGHTS) \
  X(USERS_SCHEDULED_FOR_PERMADELETION) \
  X(USERS_UNSCHEDULED_FROM_PERMADELETION) \
  X(USERS_PERMADELETED) \
  X(USERS_PERMADELETION_FAILED) \
  X(JOB_REORDERING_COMPLETED) \
  X(JOB_REORDERING_CANCEL_JOBS) \
  X(BLUEPRINT_SEARCH) \
  X(DEPLOYMENT_UPDATED) \
  X(BATCH_PREDICTION_JOB_CREATED) \
  X(BATCH_PREDICTION_JOB_UPDATED)

// Synchronisation events, the front end's own list; each text is the member's name.
#define TORMA_SYNC_EVENT_TYPES(X) \
  X(API_PROJECT_ADDED) \
  X(KIVO_CONTINUE) \
  X(KIVO_SETTINGS) \
  X(PROJECT_DELETE) \
  X(IMPORT_FAILED) \
  X(PERMISSIONS_UPDATED) \
  X(PROJECT_UPDATED) \
  X(INVALID_TARGET) \
  X(TARGET_SELECTED) \
  X(STAGE) \
  X(MODEL_FAILURE) \
  X(PREDICT_DATA_UPLOADED) \
  X(PREDICT_DATA_DELETED) \
  X(TEAM_MEMBER_ADDED) \
  X(TEAM_MEMBER_REMOVED) \
  X(INVITED_TO_PROJECT) \
  X(INVITED_TO_CUSTOM_MODEL) \
  X(INVITED_TO_EXECUTION_ENVIRONMENT) \
  X(INVITED_TO_MODEL_PACKAGE) \
  X(INVITED_TO_USER_BLUEPRINT) \
  X(REMOVED_FROM_PROJECT) \
  X(WORKER_USAGE) \
  X(PROJECT_OPTIONS_AUTOSTART) \
  X(UNLOCK_HOLDOUT) \
  X(GENERATING_DATE_FEATURES) \
  X(GENERATING_GEOSPATIAL_FEATURES) \
  X(GENERATING_IMAGE_METADATA_FEATURES) \
  X(GENERATING_GEOSPATIAL_LON_LAT_POINT) \
  X(UNSUPERVISED_MODE_SET) \
  X(GENERATING_TRANSFORMS) \
  X(GENERATING_DATE_DURATION_FEATURES)

#define TORMA_STATUS_TEXT_MEMBER(name) static constexpr std::string_view name = #name;

struct ProgressJobStates {
  TORMA_PROGRESS_JOB_STATES(TORMA_STATUS_TEXT_MEMBER)
  // Whether `state` is one of the member texts; null is none.
  static bool is_valid(std::optional<std::string_view> state);
  // The member texts, collected on first use and kept.
  static const std::set<std::string, std::less<>>& _all_states();
};

struct ProgressEventStates {
  TORMA_PROGRESS_EVENT_STATES(TORMA_STATUS_TEXT_MEMBER)
  static bool is_valid(std::optional<std::string_view> state);
  static const std::set<std::string, std::less<>>& _all_states();
};

struct SyncEventTypes {
  TORMA_SYNC_EVENT_TYPES(TORMA_STATUS_TEXT_MEMBER)
};

#undef TORMA_STATUS_TEXT_MEMBER

struct StatusEvents {
  static constexpr int UPLOADING = 1;  // the number of UploadEvents::UPLOADING
};

struct RawdataEvents {
  static constexpr std::string_view RAWDATA_SAVED = "RAWDATA_SAVED";
  static constexpr std::string_view CHARTDATA_SAVED = "CHARTDATA_SAVED";
};

struct IdeEvents {
  static constexpr std::string_view IDE_REMOVED = "IDE_REMOVED";
};

// The texts carry a prefix the member names lack.
struct PredictionAssemblyEvents {
  static constexpr std::string_view INPROGRESS = "ASSEMBLY_INPROGRESS";
  static constexpr std::string_view COMPLETED = "ASSEMBLY_COMPLETED";
  static constexpr std::string_view ABORTED = "ASSEMBLY_ABORTED";
  static constexpr std::string_view FAILED = "ASSEMBLY_FAILED";
};

struct DataEngineQueryExecutionStatus {
  static constexpr std::string_view QUERY_INITIALIZED = "QUERY_INITIALIZED";
  static constexpr std::string_view QUERY_READ = "QUERY_READ";
  static constexpr std::string_view QUERY_RUN = "QUERY_RUN";
  static constexpr std::string_view OUTPUT_SAVED = "OUTPUT_SAVED";
  static constexpr std::string_view QUERY_SUCCESS = "QUERY_SUCCESS";
  static constexpr std::string_view QUERY_ERROR = "QUERY_ERROR";
};

// ---- Upload milestones ----------------------------------------------------------------------

// The milestones of a modelling project that the project service records, by number. A member
// is its number (members convert to int and compare with ints). Definition order is the
// platform's: the failures (97 to 103) come after the dataset-file group (105 to 160).
struct UploadEvents {
  enum Value : int {
    TORMA_LOAD_DATASETS = -21,
    TORMA_RECIPE_CREATION = -20,
    TORMA_COLUMN_CULLING = -19,
    TORMA_MATERIALIZATION = -18,
    TORMA_EDA = -16,
    DOWNSAMPLING = -10,
    ETL_CONVERSION = -9,
    TOLM = -5,
    UPLOADING = 1,
    INSPECTING = 2,
    CONVERTING = 3,
    SAMPLING = 4,
    SAVING = 5,
    FAST_EDA_START = 6,
    FAST_EDA_DONE = 7,
    STARTING_EDA = 8,
    EDA_DONE = 9,
    START = 10,
    TARGET_EDA = 11,
    LOADING_DATA = 12,
    SAVING_TARGET = 13,
    EDA2 = 14,
    PARTITIONING = 15,
    START_KIVO = 16,
    ORN_DONE = 17,
    PREDICT_UPLOADING = 31,
    PREDICT_INSPECTING = 32,
    PREDICT_CONVERTING = 33,
    PREDICT_SAVING = 34,
    PREDICT_METADATA = 35,
    PREDICT_DONE = 40,
    PREDICT_UPLOAD_FAIL = 45,
    EXTERNAL_PREDICT_UPLOADING = 51,
    EXTERNAL_PREDICT_INSPECTING = 52,
    EXTERNAL_PREDICT_CONVERTING = 53,
    EXTERNAL_PREDICT_SAVING = 54,
    EXTERNAL_PREDICT_DONE = 60,
    CALENDAR_FILE_UPLOAD = 65,
    CALENDAR_FILE_INSPECTING = 66,
    CALENDAR_FILE_CONVERTING = 67,
    CALENDAR_FILE_DONE = 68,
    CALENDAR_FILE_ERROR = 69,
    HOLDOUT_UPLOADING = 71,
    HOLDOUT_INSPECTING = 72,
    HOLDOUT_CONVERTING = 73,
    HOLDOUT_SAVING = 74,
    HOLDOUT_DONE = 80,
    DATASET_FILE_WAITING_FOR_UPLOAD = 105,
    DATASET_FILE_WAITING_FOR_WORKERS = 107,
    DATASET_FILE_UPLOADING = 110,
    DATASET_FILE_INSPECTING = 115,
    DATASET_FILE_CONVERTING = 120,
    DATASET_FILE_INGESTING = 125,
    DATASET_FILE_INGESTING_DONE = 130,
    DATASET_FILE_EDA = 135,
    DATASET_FILE_DONE = 150,
    DATASET_FILE_ERROR = 160,
    UPLOAD_FAIL = 97,
    UPLOAD_CANCELLED = 98,
    ORN_FAILED = 99,
    SEGMENTED_ORN_FAILED = 100,
    CHILD_SEGMENT_ORN_ABORTED = 101,
    CHILD_SEGMENT_ORN_FAILED = 102,
    MULTICATEGORICAL_FORMAT_ERROR = 103,
  };
  // Every member, in definition order.
  static const std::vector<Value>& members();
  // The member's name ("TORMA_RECIPE_CREATION"); empty for a number that is no member.
  static std::string_view name(int event);
  // The members that mark a failed project start, as a new list on every call.
  static std::vector<Value> project_startup_failed_states();
};

// The order in which the start-up milestones follow one another.
struct UploadEventOrder {
  static const std::vector<UploadEvents::Value> ORDERED_EVENTS;
  // The position of `event` in ORDERED_EVENTS; none for an event outside it.
  static std::optional<int> of(int event);
};

// The user-facing text of a milestone, stored as it stands (not translated).
struct UploadEventMessage {
  static const std::vector<std::pair<UploadEvents::Value, std::string_view>> EVENT_MESSAGES;
  // The text of `event`, or "" for an event without one.
  static std::string_view of(int event);
};

}  // namespace torma::orn::status_catalog
