// The application's hooks in one list: X(accessor name, event type).
// Plain hooks return the Hook itself; tagged ones a TaggedHook view.
#pragma once

// An X-macro: defining X(name, EventType) and expanding TW_PLAIN_HOOKS(X) gives one expansion per
// entry, in the order listed. These eight entries take no tags. Because the list is a single macro
// definition, each entry line except the last must end in a backslash, and no comment can sit
// between the entries.
#define TW_PLAIN_HOOKS(X)                  \
  X(OnBootstrap, BootstrapEvent)           \
  X(OnBootstrapClear, BootstrapEvent)      \
  X(OnServe, ServeEvent)                   \
  X(OnTerminate, TerminateEvent)           \
  X(OnBackupCreate, BackupEvent)           \
  X(OnBackupRestore, BackupEvent)          \
  X(OnSettingsReload, SettingsReloadEvent) \
  X(OnMailerSend, MailerEvent)

// The 44 tagged hooks, expanded the same way. Model, record and collection each have a Validate
// hook and, for each of create, update and delete, a before hook, an Execute hook, an AfterSuccess
// hook and an AfterError hook; only the AfterError hooks take the matching ErrorEvent type. The
// five mailer record hooks all take MailerRecordEvent. A change to this list reaches every
// expansion site at once, in entry order.
#define TW_TAGGED_HOOKS(X)                          \
  X(OnModelValidate, ModelEvent)                    \
  X(OnModelCreate, ModelEvent)                      \
  X(OnModelCreateExecute, ModelEvent)               \
  X(OnModelAfterCreateSuccess, ModelEvent)          \
  X(OnModelAfterCreateError, ModelErrorEvent)       \
  X(OnModelUpdate, ModelEvent)                      \
  X(OnModelUpdateExecute, ModelEvent)               \
  X(OnModelAfterUpdateSuccess, ModelEvent)          \
  X(OnModelAfterUpdateError, ModelErrorEvent)       \
  X(OnModelDelete, ModelEvent)                      \
  X(OnModelDeleteExecute, ModelEvent)               \
  X(OnModelAfterDeleteSuccess, ModelEvent)          \
  X(OnModelAfterDeleteError, ModelErrorEvent)              \
  X(OnRecordValidate, RecordEvent)                         \
  X(OnRecordCreate, RecordEvent)                           \
  X(OnRecordCreateExecute, RecordEvent)                    \
  X(OnRecordAfterCreateSuccess, RecordEvent)               \
  X(OnRecordAfterCreateError, RecordErrorEvent)            \
  X(OnRecordUpdate, RecordEvent)                           \
  X(OnRecordUpdateExecute, RecordEvent)                    \
  X(OnRecordAfterUpdateSuccess, RecordEvent)               \
  X(OnRecordAfterUpdateError, RecordErrorEvent)            \
  X(OnRecordDelete, RecordEvent)                           \
  X(OnRecordDeleteExecute, RecordEvent)                    \
  X(OnRecordAfterDeleteSuccess, RecordEvent)               \
  X(OnRecordAfterDeleteError, RecordErrorEvent)            \
  X(OnCollectionValidate, CollectionEvent)                 \
  X(OnCollectionCreate, CollectionEvent)                   \
  X(OnCollectionCreateExecute, CollectionEvent)            \
  X(OnCollectionAfterCreateSuccess, CollectionEvent)       \
  X(OnCollectionAfterCreateError, CollectionErrorEvent)    \
  X(OnCollectionUpdate, CollectionEvent)                   \
  X(OnCollectionUpdateExecute, CollectionEvent)            \
  X(OnCollectionAfterUpdateSuccess, CollectionEvent)       \
  X(OnCollectionAfterUpdateError, CollectionErrorEvent)    \
  X(OnCollectionDelete, CollectionEvent)                   \
  X(OnCollectionDeleteExecute, CollectionEvent)            \
  X(OnCollectionAfterDeleteSuccess, CollectionEvent)       \
  X(OnCollectionAfterDeleteError, CollectionErrorEvent)    \
  X(OnMailerRecordPasswordResetSend, MailerRecordEvent)    \
  X(OnMailerRecordVerificationSend, MailerRecordEvent)     \
  X(OnMailerRecordEmailChangeSend, MailerRecordEvent)      \
  X(OnMailerRecordOTPSend, MailerRecordEvent)              \
  X(OnMailerRecordAuthAlertSend, MailerRecordEvent)
